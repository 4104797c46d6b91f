-- Tags named by slash-separated paths, and their assignment to assets.
CREATE TABLE tags (
    tag_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id),
    path text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT tags_path_not_blank CHECK (btrim(path) <> ''),
    UNIQUE (space_id, path)
);

CREATE TABLE asset_tags (
    asset_id uuid NOT NULL REFERENCES assets(asset_id) ON DELETE CASCADE,
    tag_id uuid NOT NULL REFERENCES tags(tag_id) ON DELETE CASCADE,
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (asset_id, tag_id)
);

CREATE INDEX asset_tags_tag_idx ON asset_tags (tag_id, asset_id);
