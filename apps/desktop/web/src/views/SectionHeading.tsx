import { useTranslation } from "react-i18next";
import type { ViewId } from "../records";

// Stands in for a section whose view has not been built yet.
export function SectionHeading({ id }: { id: ViewId }) {
  const { t } = useTranslation();
  return (
    <section className="view">
      <header className="view__header">
        <h1 className="view__title">{t(`nav.${id}`)}</h1>
      </header>
      <div className="view__body" />
    </section>
  );
}
