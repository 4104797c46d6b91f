-- Relative paths use "/" on every platform; asset sources follow path changes.
ALTER TABLE asset_sources
    DROP CONSTRAINT asset_sources_library_id_relative_path_fkey,
    ADD CONSTRAINT asset_sources_library_id_relative_path_fkey
        FOREIGN KEY (library_id, relative_path)
        REFERENCES library_files(library_id, relative_path)
        ON UPDATE CASCADE ON DELETE CASCADE;

UPDATE library_files
SET relative_path = replace(relative_path, E'\\', '/')
WHERE strpos(relative_path, E'\\') > 0;
