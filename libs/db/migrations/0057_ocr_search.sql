-- Text found by OCR, searchable by word.
CREATE TABLE asset_ocr_observations (
    asset_id uuid NOT NULL,
    space_id uuid NOT NULL,
    model_profile_id uuid NOT NULL,
    source_blob_hash text NOT NULL,
    language text NOT NULL,
    rotation_degrees smallint NOT NULL,
    text_content text NOT NULL,
    blocks jsonb NOT NULL DEFAULT '[]'::jsonb,
    search_vector tsvector GENERATED ALWAYS AS (to_tsvector('simple', text_content)) STORED,
    computed_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (asset_id, model_profile_id, language, rotation_degrees),
    CONSTRAINT asset_ocr_observations_asset_source_fkey FOREIGN KEY (asset_id, space_id, source_blob_hash)
        REFERENCES assets(asset_id, space_id, original_blob_hash) ON DELETE CASCADE,
    CONSTRAINT asset_ocr_observations_profile_space_fkey FOREIGN KEY (model_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    CONSTRAINT asset_ocr_observations_language CHECK (language ~ '^[A-Za-z0-9][A-Za-z0-9-]{0,34}$'),
    CONSTRAINT asset_ocr_observations_rotation CHECK (rotation_degrees IN (0, 90, 180, 270)),
    CONSTRAINT asset_ocr_observations_text CHECK (length(text_content) BETWEEN 1 AND 1000000),
    CONSTRAINT asset_ocr_observations_blocks CHECK (jsonb_typeof(blocks) = 'array')
);

CREATE INDEX asset_ocr_observations_search_idx ON asset_ocr_observations USING gin (search_vector);

CREATE INDEX asset_ocr_observations_space_profile_idx
    ON asset_ocr_observations (space_id, model_profile_id, asset_id);
