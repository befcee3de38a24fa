import type { ReactNode } from "react";

export type KeyValueRow = [key: ReactNode, value: ReactNode, monospaced?: boolean];

export function KeyValueList({ rows }: { rows: KeyValueRow[] }) {
  return (
    <dl className="kv">
      {rows.map(([key, value, mono], index) => (
        <div className="kv__row" key={index}>
          <dt className="kv__key">{key}</dt>
          <dd className={mono ? "kv__value mono" : "kv__value"}>{value}</dd>
        </div>
      ))}
    </dl>
  );
}
