// The three model recommendations for this machine, one per tier, each with
// the reasons behind it. The Models section and the hardware panel show the
// same card.
import { useTranslation } from "react-i18next";
import type { ModelRecommendation } from "../types";

export function RecommendationCard({
  recommendations,
  muted = false,
  testId,
}: {
  recommendations: readonly ModelRecommendation[];
  muted?: boolean;
  testId?: string;
}) {
  const { t } = useTranslation();
  return (
    <section
      className={muted ? "card card--muted" : "card"}
      aria-labelledby="recommendations-title"
      data-testid={testId}
    >
      <h2 id="recommendations-title" className="card__title">
        {t("hardware.recommendations")}
      </h2>
      <p className="card__hint">{t("hardware.recommendationsNote")}</p>
      <div className="recommendations">
        {recommendations.map((row) => (
          <div key={row.tier} className="recommendations__item">
            <span className="model-card__label">{t(`models.tier.${row.tier}`)}</span>
            <span className="recommendations__name">
              {row.model_name ?? row.model_id ?? t("hardware.noModelFits")}
            </span>
            {row.reasons.map((reason) => (
              <span key={reason} className="card__hint">
                {t(reason)}
              </span>
            ))}
          </div>
        ))}
      </div>
    </section>
  );
}
