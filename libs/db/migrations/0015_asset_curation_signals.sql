-- Per-asset analysis results, each tied to the asset's current original.
ALTER TABLE assets
    ADD CONSTRAINT assets_asset_space_blob_unique UNIQUE (asset_id, space_id, original_blob_hash);

CREATE TABLE asset_copy_fingerprints (
    asset_id uuid NOT NULL,
    space_id uuid NOT NULL,
    model_profile_id uuid NOT NULL,
    source_blob_hash text NOT NULL,
    fingerprint bytea NOT NULL,
    quality smallint NOT NULL,
    computed_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (asset_id, model_profile_id),
    CONSTRAINT asset_copy_fingerprints_asset_source_fkey FOREIGN KEY (asset_id, space_id, source_blob_hash)
        REFERENCES assets(asset_id, space_id, original_blob_hash) ON DELETE CASCADE,
    CONSTRAINT asset_copy_fingerprints_profile_space_fkey FOREIGN KEY (model_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    CONSTRAINT asset_copy_fingerprints_size CHECK (octet_length(fingerprint) = 32),
    CONSTRAINT asset_copy_fingerprints_quality CHECK (quality BETWEEN 0 AND 100)
);

CREATE TABLE asset_visual_embeddings (
    asset_id uuid NOT NULL,
    space_id uuid NOT NULL,
    model_profile_id uuid NOT NULL,
    source_blob_hash text NOT NULL,
    embedding vector NOT NULL,
    computed_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (asset_id, model_profile_id),
    CONSTRAINT asset_visual_embeddings_asset_source_fkey FOREIGN KEY (asset_id, space_id, source_blob_hash)
        REFERENCES assets(asset_id, space_id, original_blob_hash) ON DELETE CASCADE,
    CONSTRAINT asset_visual_embeddings_profile_space_fkey FOREIGN KEY (model_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    CONSTRAINT asset_visual_embeddings_dimensions CHECK (vector_dims(embedding) BETWEEN 1 AND 4096)
);

CREATE INDEX asset_visual_embeddings_profile_idx ON asset_visual_embeddings (space_id, model_profile_id, asset_id);

CREATE TABLE asset_quality_signals (
    asset_id uuid NOT NULL,
    space_id uuid NOT NULL,
    model_profile_id uuid NOT NULL,
    source_blob_hash text NOT NULL,
    overall_score real NOT NULL,
    sharpness_score real NOT NULL,
    exposure_score real NOT NULL,
    evidence jsonb NOT NULL DEFAULT '{}'::jsonb,
    computed_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (asset_id, model_profile_id),
    CONSTRAINT asset_quality_signals_asset_source_fkey FOREIGN KEY (asset_id, space_id, source_blob_hash)
        REFERENCES assets(asset_id, space_id, original_blob_hash) ON DELETE CASCADE,
    CONSTRAINT asset_quality_signals_profile_space_fkey FOREIGN KEY (model_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    CONSTRAINT asset_quality_signals_overall CHECK (overall_score BETWEEN 0 AND 1),
    CONSTRAINT asset_quality_signals_sharpness CHECK (sharpness_score BETWEEN 0 AND 1),
    CONSTRAINT asset_quality_signals_exposure CHECK (exposure_score BETWEEN 0 AND 1)
);

CREATE TABLE asset_face_signals (
    asset_id uuid NOT NULL,
    space_id uuid NOT NULL,
    model_profile_id uuid NOT NULL,
    source_blob_hash text NOT NULL,
    detected_face_count integer NOT NULL,
    evidence_status text NOT NULL,
    eyes_open_score real,
    expression_score real,
    evidence jsonb NOT NULL DEFAULT '{}'::jsonb,
    computed_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (asset_id, model_profile_id),
    CONSTRAINT asset_face_signals_asset_source_fkey FOREIGN KEY (asset_id, space_id, source_blob_hash)
        REFERENCES assets(asset_id, space_id, original_blob_hash) ON DELETE CASCADE,
    CONSTRAINT asset_face_signals_profile_space_fkey FOREIGN KEY (model_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    CONSTRAINT asset_face_signals_count CHECK (detected_face_count >= 0),
    CONSTRAINT asset_face_signals_status CHECK (evidence_status IN ('not_evaluated', 'incomplete', 'comparable')),
    CONSTRAINT asset_face_signals_eyes CHECK (eyes_open_score IS NULL OR eyes_open_score BETWEEN 0 AND 1),
    CONSTRAINT asset_face_signals_expression CHECK (expression_score IS NULL OR expression_score BETWEEN 0 AND 1),
    CONSTRAINT asset_face_signals_comparable CHECK (
        evidence_status <> 'comparable' OR (detected_face_count > 0 AND eyes_open_score IS NOT NULL))
);
