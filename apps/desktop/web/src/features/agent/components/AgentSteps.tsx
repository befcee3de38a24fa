// The agent's steps while it works, and the last ones after it has answered.
import { useTranslation } from "react-i18next";
import type { AgentProgress } from "../types";

export function AgentSteps({ steps, working }: { steps: AgentProgress[]; working: boolean }) {
  const { t } = useTranslation();
  if (!working && steps.length === 0) return null;
  return (
    <div className="card" data-testid="agent-activity">
      <div className="card__header">
        <h2 className="card__title">{t("agent.activity")}</h2>
        {working ? <span className="agent__spinner" aria-hidden="true" /> : null}
      </div>
      <div role="status">
        <ol className="agent__steps">
          {steps.map((step, index) => (
            <li key={index} className="agent__step">
              <span className="agent__action">{step.action}</span>
              <span>{step.detail}</span>
            </li>
          ))}
          {working ? <li className="agent__step agent__step--working">{t("agent.working")}</li> : null}
        </ol>
      </div>
    </div>
  );
}
