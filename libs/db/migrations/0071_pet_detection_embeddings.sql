-- Pet analysis runs and the cats and dogs they found, with identity embeddings.
ALTER TABLE jobs DROP CONSTRAINT jobs_kind;

ALTER TABLE jobs ADD CONSTRAINT jobs_kind CHECK (kind IN (
    'import_scan', 'hash_asset', 'extract_metadata', 'generate_thumbnail',
    'analyze_curation_asset', 'observe_sidecar', 'observe_media_pairs',
    'analyze_semantic_asset', 'analyze_pet_asset'));

CREATE TABLE asset_pet_analysis_runs (
    asset_id uuid NOT NULL,
    space_id uuid NOT NULL,
    detector_profile_id uuid NOT NULL,
    identity_profile_id uuid NOT NULL,
    source_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    detected_count smallint NOT NULL,
    computed_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (asset_id, detector_profile_id),
    CONSTRAINT asset_pet_analysis_runs_asset_space_fkey FOREIGN KEY (asset_id, space_id)
        REFERENCES assets(asset_id, space_id) ON DELETE CASCADE,
    CONSTRAINT asset_pet_analysis_runs_detector_space_fkey FOREIGN KEY (detector_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    CONSTRAINT asset_pet_analysis_runs_identity_space_fkey FOREIGN KEY (identity_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    CONSTRAINT asset_pet_analysis_runs_count CHECK (detected_count BETWEEN 0 AND 300)
);

CREATE TABLE asset_pet_detections (
    asset_id uuid NOT NULL,
    space_id uuid NOT NULL,
    detector_profile_id uuid NOT NULL,
    detection_index smallint NOT NULL,
    source_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    species text NOT NULL,
    confidence real NOT NULL,
    bounds_left real NOT NULL,
    bounds_top real NOT NULL,
    bounds_right real NOT NULL,
    bounds_bottom real NOT NULL,
    identity_profile_id uuid,
    embedding vector,
    computed_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (asset_id, detector_profile_id, detection_index),
    CONSTRAINT asset_pet_detections_asset_space_fkey FOREIGN KEY (asset_id, space_id)
        REFERENCES assets(asset_id, space_id) ON DELETE CASCADE,
    CONSTRAINT asset_pet_detections_detector_space_fkey FOREIGN KEY (detector_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    CONSTRAINT asset_pet_detections_identity_space_fkey FOREIGN KEY (identity_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    CONSTRAINT asset_pet_detections_run_fkey FOREIGN KEY (asset_id, detector_profile_id)
        REFERENCES asset_pet_analysis_runs(asset_id, detector_profile_id) ON DELETE CASCADE,
    CONSTRAINT asset_pet_detections_index_nonnegative CHECK (detection_index >= 0),
    CONSTRAINT asset_pet_detections_species CHECK (species IN ('cat','dog')),
    CONSTRAINT asset_pet_detections_confidence CHECK (confidence BETWEEN 0 AND 1),
    CONSTRAINT asset_pet_detections_bounds CHECK (
        bounds_left >= 0 AND bounds_left < bounds_right AND bounds_right <= 1 AND
        bounds_top >= 0 AND bounds_top < bounds_bottom AND bounds_bottom <= 1),
    CONSTRAINT asset_pet_detections_embedding_pair CHECK (
        (identity_profile_id IS NULL AND embedding IS NULL)
        OR (identity_profile_id IS NOT NULL AND embedding IS NOT NULL AND vector_dims(embedding) = 512))
);

CREATE INDEX asset_pet_detections_space_species_idx ON asset_pet_detections (space_id, species, asset_id);

CREATE INDEX asset_pet_detections_embedding_hnsw_idx
    ON asset_pet_detections USING hnsw ((embedding::vector(512)) vector_cosine_ops)
    WHERE embedding IS NOT NULL AND vector_dims(embedding) = 512;
