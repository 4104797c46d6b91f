-- How far the face evidence of a curation member can be compared. Comparable
-- evidence needs a known, positive face count and an eyes-open score.
ALTER TABLE curation_group_assets
    ADD COLUMN detected_face_count integer,
    ADD COLUMN face_evidence_status text NOT NULL DEFAULT 'not_evaluated',
    ADD CONSTRAINT curation_group_assets_face_count_nonnegative CHECK (detected_face_count IS NULL OR detected_face_count >= 0),
    ADD CONSTRAINT curation_group_assets_face_evidence_status CHECK (face_evidence_status IN ('not_evaluated', 'incomplete', 'comparable')),
    ADD CONSTRAINT curation_group_assets_comparable_face_evidence CHECK (
        face_evidence_status <> 'comparable'
        OR (detected_face_count IS NOT NULL AND detected_face_count > 0 AND eyes_open_score IS NOT NULL));
