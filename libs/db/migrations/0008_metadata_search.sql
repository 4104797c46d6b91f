-- Full-text search over metadata and tag paths.
ALTER TABLE asset_metadata
    ADD COLUMN search_vector tsvector GENERATED ALWAYS AS (
        to_tsvector('simple',
            coalesce(mime_type, '') || ' ' ||
            coalesce(camera_make, '') || ' ' ||
            coalesce(camera_model, '') || ' ' ||
            coalesce(lens_model, ''))
    ) STORED;

CREATE INDEX asset_metadata_search_idx ON asset_metadata USING gin (search_vector);

CREATE INDEX tags_path_search_idx ON tags USING gin (to_tsvector('simple', path));
