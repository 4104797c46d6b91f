-- Favourites, archive and trash on assets; albums and stacks.
ALTER TABLE assets
    ADD COLUMN is_favorite boolean NOT NULL DEFAULT false,
    ADD COLUMN is_archived boolean NOT NULL DEFAULT false,
    ADD COLUMN trashed_at timestamptz;

CREATE INDEX assets_timeline_visible_idx ON assets (space_id, imported_at DESC, asset_id DESC)
    WHERE trashed_at IS NULL AND is_archived = false;

CREATE TABLE albums (
    album_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id),
    title text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT albums_title_not_blank CHECK (btrim(title) <> '')
);

CREATE TABLE album_assets (
    album_id uuid NOT NULL REFERENCES albums(album_id) ON DELETE CASCADE,
    asset_id uuid NOT NULL REFERENCES assets(asset_id) ON DELETE CASCADE,
    added_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (album_id, asset_id)
);

CREATE INDEX album_assets_asset_idx ON album_assets (asset_id);

CREATE TABLE stacks (
    stack_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id),
    primary_asset_id uuid NOT NULL REFERENCES assets(asset_id),
    created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE stack_assets (
    stack_id uuid NOT NULL REFERENCES stacks(stack_id) ON DELETE CASCADE,
    asset_id uuid NOT NULL REFERENCES assets(asset_id) ON DELETE CASCADE,
    position integer NOT NULL,
    PRIMARY KEY (stack_id, asset_id),
    UNIQUE (stack_id, position),
    CONSTRAINT stack_assets_position_nonnegative CHECK (position >= 0)
);

-- An asset belongs to at most one stack.
CREATE UNIQUE INDEX stack_assets_one_stack_per_asset_idx ON stack_assets (asset_id);
