-- Search by words over 768-dimension semantic embeddings.
ALTER TABLE jobs DROP CONSTRAINT jobs_kind;

ALTER TABLE jobs ADD CONSTRAINT jobs_kind CHECK (kind IN (
    'import_scan', 'hash_asset', 'extract_metadata', 'generate_thumbnail',
    'analyze_curation_asset', 'observe_sidecar', 'observe_media_pairs',
    'analyze_semantic_asset'));

CREATE INDEX asset_visual_embeddings_semantic_768_hnsw_idx
    ON asset_visual_embeddings USING hnsw ((embedding::vector(768)) vector_cosine_ops)
    WHERE vector_dims(embedding) = 768;
