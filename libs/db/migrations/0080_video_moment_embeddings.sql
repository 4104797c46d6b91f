-- Embeddings of sampled video frames per time window, for search within videos.
ALTER TABLE jobs DROP CONSTRAINT jobs_kind;

ALTER TABLE jobs ADD CONSTRAINT jobs_kind CHECK (kind IN (
    'import_scan', 'hash_asset', 'extract_metadata', 'generate_thumbnail',
    'analyze_curation_asset', 'observe_sidecar', 'observe_media_pairs',
    'analyze_semantic_asset', 'analyze_video_moment_asset', 'analyze_pet_asset',
    'analyze_ocr_asset'));

CREATE TABLE video_moment_embeddings (
    asset_id uuid NOT NULL,
    space_id uuid NOT NULL,
    model_profile_id uuid NOT NULL,
    source_blob_hash text NOT NULL,
    chunk_ordinal integer NOT NULL,
    sample_ordinal smallint NOT NULL,
    start_seconds double precision NOT NULL,
    end_seconds double precision NOT NULL,
    representative_seconds double precision NOT NULL,
    embedding vector NOT NULL,
    computed_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (asset_id, model_profile_id, source_blob_hash, chunk_ordinal, sample_ordinal),
    CONSTRAINT video_moment_embeddings_asset_source_fkey FOREIGN KEY (asset_id, space_id, source_blob_hash)
        REFERENCES assets(asset_id, space_id, original_blob_hash) ON DELETE CASCADE,
    CONSTRAINT video_moment_embeddings_profile_space_fkey FOREIGN KEY (model_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    -- A check on the time range, whatever its name says.
    CONSTRAINT video_moment_embeddings_media_kind_fkey CHECK (start_seconds >= 0 AND end_seconds > start_seconds),
    CONSTRAINT video_moment_embeddings_representative_range CHECK (
        representative_seconds >= start_seconds AND representative_seconds <= end_seconds),
    CONSTRAINT video_moment_embeddings_ordinal CHECK (chunk_ordinal >= 0),
    CONSTRAINT video_moment_embeddings_sample_ordinal CHECK (sample_ordinal >= 0),
    CONSTRAINT video_moment_embeddings_dimensions CHECK (vector_dims(embedding) BETWEEN 1 AND 4096)
);

CREATE INDEX video_moment_embeddings_asset_order_idx
    ON video_moment_embeddings (space_id, model_profile_id, asset_id, start_seconds);
