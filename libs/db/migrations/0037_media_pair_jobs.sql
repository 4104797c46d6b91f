ALTER TABLE jobs DROP CONSTRAINT jobs_kind;

ALTER TABLE jobs ADD CONSTRAINT jobs_kind CHECK (kind IN (
    'import_scan', 'hash_asset', 'extract_metadata', 'generate_thumbnail',
    'analyze_curation_asset', 'observe_sidecar', 'observe_media_pairs'));
