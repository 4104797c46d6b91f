-- A manual order of album members, numbered from 0 by the time they were added.
ALTER TABLE album_assets ADD COLUMN position bigint;

UPDATE album_assets aa
SET position = numbered.position
FROM (
    SELECT album_id, asset_id,
           row_number() OVER (PARTITION BY album_id ORDER BY added_at, asset_id) - 1 AS position
    FROM album_assets
) AS numbered
WHERE numbered.album_id = aa.album_id AND numbered.asset_id = aa.asset_id;

ALTER TABLE album_assets ALTER COLUMN position SET NOT NULL;

ALTER TABLE album_assets
    ADD CONSTRAINT album_assets_position_nonnegative CHECK (position >= 0),
    ADD CONSTRAINT album_assets_position_unique UNIQUE (album_id, position) DEFERRABLE INITIALLY DEFERRED;

CREATE INDEX album_assets_order_idx ON album_assets (album_id, position, asset_id);
