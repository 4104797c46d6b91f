-- Per-folder settings of a source; the empty path is the source's root.
CREATE TABLE library_folder_preferences (
    library_id uuid NOT NULL REFERENCES managed_libraries(library_id) ON DELETE CASCADE,
    relative_path text NOT NULL,
    is_favorite boolean NOT NULL DEFAULT false,
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (library_id, relative_path),
    CONSTRAINT library_folder_preferences_path CHECK (
        relative_path = ''
        OR (relative_path NOT LIKE '/%'
            AND relative_path NOT LIKE '%/'
            AND strpos(relative_path, E'\\') = 0
            AND strpos(relative_path, '//') = 0
            AND position('/./' in '/' || relative_path || '/') = 0
            AND position('/../' in '/' || relative_path || '/') = 0))
);
