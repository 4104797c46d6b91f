-- Committed uploads keep their commit receipt, so a replayed commit gets the
-- same answer.
ALTER TABLE mobile_sync_uploads
    ADD COLUMN commit_canonical_asset_id uuid,
    ADD COLUMN commit_asset_created boolean,
    ADD COLUMN commit_identity_mapped boolean;

UPDATE mobile_sync_uploads u
SET commit_canonical_asset_id = m.canonical_asset_id,
    commit_asset_created = (m.canonical_asset_id = u.client_asset_id),
    commit_identity_mapped = (m.canonical_asset_id <> u.client_asset_id)
FROM mobile_asset_identity_mappings m
WHERE u.state = 'committed'
  AND m.space_id = u.space_id
  AND m.device_id = u.device_id
  AND m.client_asset_id = u.client_asset_id;

ALTER TABLE mobile_sync_uploads
    ADD CONSTRAINT mobile_sync_uploads_commit_receipt_shape CHECK (
        (state = 'committed' AND commit_canonical_asset_id IS NOT NULL
            AND commit_asset_created IS NOT NULL AND commit_identity_mapped IS NOT NULL)
        OR (state <> 'committed' AND commit_canonical_asset_id IS NULL
            AND commit_asset_created IS NULL AND commit_identity_mapped IS NULL)),
    ADD CONSTRAINT mobile_sync_uploads_commit_canonical_space_fkey
        FOREIGN KEY (commit_canonical_asset_id, space_id) REFERENCES assets(asset_id, space_id);
