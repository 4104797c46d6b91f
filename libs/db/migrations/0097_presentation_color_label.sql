CREATE OR REPLACE VIEW library_presentation_assets AS
SELECT a.asset_id,
       a.space_id,
       a.original_blob_hash,
       a.media_kind,
       a.imported_at,
       a.is_favorite,
       a.is_archived,
       a.trashed_at,
       a.timeline_at,
       a.organization_version,
       a.rating,
       a.pick_state,
       a.color_label
FROM assets a
WHERE NOT EXISTS (
    SELECT 1
    FROM media_groups g
    WHERE g.space_id = a.space_id
      AND g.companion_asset_id = a.asset_id
);
