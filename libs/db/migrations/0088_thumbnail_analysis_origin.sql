-- Previews made for an analysis job at analysis quality, rather than for display.
ALTER TABLE thumbnail_artifacts ADD COLUMN analysis_escalation boolean NOT NULL DEFAULT false;

UPDATE thumbnail_artifacts t
SET analysis_escalation = true
FROM assets a
WHERE a.asset_id = t.asset_id
  AND t.tier = 'preview'
  AND EXISTS (
      SELECT 1
      FROM jobs j
      WHERE j.space_id = a.space_id
        AND j.kind = 'generate_thumbnail'
        AND j.payload->>'assetId' = t.asset_id::text
        AND j.payload->>'analysisEscalation' = 'true'
  );

CREATE INDEX thumbnail_artifacts_analysis_origin_idx
    ON thumbnail_artifacts (analysis_escalation, last_accessed_at, asset_id)
    WHERE tier = 'preview';
