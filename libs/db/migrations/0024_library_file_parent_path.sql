-- The containing folder of each file, for browsing a source folder by folder.
ALTER TABLE library_files
    ADD COLUMN parent_path text GENERATED ALWAYS AS (
        CASE
            WHEN strpos(relative_path, '/') = 0 THEN ''
            ELSE left(relative_path, length(relative_path) - strpos(reverse(relative_path), '/'))
        END
    ) STORED;

CREATE INDEX library_files_available_parent_path_idx ON library_files (library_id, parent_path, relative_path)
    WHERE state <> 'missing';
