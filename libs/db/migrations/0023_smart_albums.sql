-- Saved searches: predicates, match mode and sort order.
CREATE TABLE smart_albums (
    smart_album_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id),
    title text NOT NULL,
    match_mode text NOT NULL,
    predicates jsonb NOT NULL,
    sort_order text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT smart_albums_title_nonblank CHECK (char_length(btrim(title)) > 0),
    CONSTRAINT smart_albums_match_mode CHECK (match_mode IN ('all', 'any')),
    CONSTRAINT smart_albums_predicates_array CHECK (
        jsonb_typeof(predicates) = 'array' AND jsonb_array_length(predicates) BETWEEN 1 AND 12),
    CONSTRAINT smart_albums_sort_order CHECK (sort_order IN ('timeline_desc', 'timeline_asc', 'rating_desc'))
);

CREATE UNIQUE INDEX smart_albums_space_title_unique_idx ON smart_albums (space_id, lower(title));
