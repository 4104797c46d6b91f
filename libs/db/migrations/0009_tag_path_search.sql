-- Search tags by any segment of their path: "/" separates words.
DROP INDEX IF EXISTS tags_path_search_idx;

CREATE INDEX tags_path_search_idx ON tags USING gin (to_tsvector('simple', replace(path, '/', ' ')));
