-- Captions, tags and structured descriptions from a vision-language model.
CREATE TABLE asset_vlm_annotations (
    asset_id uuid NOT NULL REFERENCES assets(asset_id) ON DELETE CASCADE,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    model_profile_id uuid NOT NULL REFERENCES model_profiles(model_profile_id),
    source_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    input_sha256 text NOT NULL,
    model_name text NOT NULL,
    caption text NOT NULL,
    tags jsonb NOT NULL,
    structured jsonb NOT NULL,
    state text NOT NULL DEFAULT 'active',
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (asset_id, model_profile_id),
    CONSTRAINT asset_vlm_annotations_input_hash CHECK (input_sha256 ~ '^[0-9a-f]{64}$'),
    CONSTRAINT asset_vlm_annotations_state CHECK (state IN ('active','revoked')),
    CONSTRAINT asset_vlm_annotations_caption CHECK (length(caption) > 0),
    CONSTRAINT asset_vlm_annotations_tags_array CHECK (jsonb_typeof(tags) = 'array'),
    CONSTRAINT asset_vlm_annotations_structured_object CHECK (jsonb_typeof(structured) = 'object')
);

CREATE INDEX asset_vlm_annotations_active_idx
    ON asset_vlm_annotations (space_id, model_profile_id, source_blob_hash)
    WHERE state='active';
