-- Named, ordered collections of assets with a revision counter.
CREATE TABLE zevir_collections (
    collection_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    title text NOT NULL,
    revision bigint NOT NULL DEFAULT 0,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT zevir_collections_title_nonempty CHECK (btrim(title) <> '' AND octet_length(title) <= 120),
    CONSTRAINT zevir_collections_revision_nonnegative CHECK (revision >= 0),
    UNIQUE (collection_id, space_id)
);

CREATE INDEX zevir_collections_space_order_idx ON zevir_collections (space_id, created_at, collection_id);

CREATE TABLE zevir_collection_assets (
    collection_id uuid NOT NULL,
    space_id uuid NOT NULL,
    asset_id uuid NOT NULL,
    position bigint NOT NULL,
    added_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (collection_id, asset_id),
    UNIQUE (collection_id, position),
    CONSTRAINT zevir_collection_assets_collection_fkey FOREIGN KEY (collection_id, space_id)
        REFERENCES zevir_collections(collection_id, space_id) ON DELETE CASCADE,
    CONSTRAINT zevir_collection_assets_asset_fkey FOREIGN KEY (asset_id, space_id)
        REFERENCES assets(asset_id, space_id) ON DELETE CASCADE,
    CONSTRAINT zevir_collection_assets_position_nonnegative CHECK (position >= 0)
);

CREATE INDEX zevir_collection_assets_space_order_idx
    ON zevir_collection_assets (space_id, collection_id, position, asset_id);
