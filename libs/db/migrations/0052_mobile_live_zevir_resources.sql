-- The motion half of a Live picture arrives as a separate resource of its still.
ALTER TABLE mobile_sync_uploads
    ADD COLUMN resource_role text NOT NULL DEFAULT 'primary_original',
    ADD COLUMN parent_client_asset_id uuid,
    ADD COLUMN commit_resource_asset_id uuid;

UPDATE mobile_sync_uploads
SET commit_resource_asset_id = commit_canonical_asset_id
WHERE state = 'committed';

ALTER TABLE mobile_sync_uploads
    ADD CONSTRAINT mobile_sync_uploads_resource_role CHECK (
        resource_role IN ('primary_original', 'live_zevir_motion')),
    ADD CONSTRAINT mobile_sync_uploads_resource_parent_shape CHECK (
        (resource_role = 'primary_original' AND parent_client_asset_id IS NULL)
        OR (resource_role = 'live_zevir_motion' AND parent_client_asset_id IS NOT NULL)),
    ADD CONSTRAINT mobile_sync_uploads_commit_resource_shape CHECK (
        (state = 'committed' AND commit_resource_asset_id IS NOT NULL)
        OR (state <> 'committed' AND commit_resource_asset_id IS NULL)),
    ADD CONSTRAINT mobile_sync_uploads_commit_resource_space_fkey
        FOREIGN KEY (commit_resource_asset_id, space_id) REFERENCES assets(asset_id, space_id);

CREATE TABLE mobile_asset_resources (
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    device_id uuid NOT NULL,
    client_resource_asset_id uuid NOT NULL,
    resource_role text NOT NULL,
    parent_client_asset_id uuid NOT NULL,
    canonical_asset_id uuid NOT NULL,
    resource_asset_id uuid NOT NULL,
    source_blob_hash text NOT NULL,
    upload_id uuid NOT NULL UNIQUE REFERENCES mobile_sync_uploads(upload_id) ON DELETE CASCADE,
    committed_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (space_id, device_id, client_resource_asset_id, resource_role),
    UNIQUE (space_id, canonical_asset_id, resource_role),
    CONSTRAINT mobile_asset_resources_role CHECK (resource_role = 'live_zevir_motion'),
    CONSTRAINT mobile_asset_resources_hash CHECK (source_blob_hash ~ '^[0-9a-f]{64}$'),
    CONSTRAINT mobile_asset_resources_device_space_fkey FOREIGN KEY (device_id, space_id)
        REFERENCES paired_devices(device_id, space_id),
    CONSTRAINT mobile_asset_resources_parent_mapping_fkey FOREIGN KEY (space_id, device_id, parent_client_asset_id)
        REFERENCES mobile_asset_identity_mappings(space_id, device_id, client_asset_id),
    CONSTRAINT mobile_asset_resources_canonical_space_fkey FOREIGN KEY (canonical_asset_id, space_id)
        REFERENCES assets(asset_id, space_id) ON DELETE CASCADE,
    CONSTRAINT mobile_asset_resources_resource_space_fkey FOREIGN KEY (resource_asset_id, space_id)
        REFERENCES assets(asset_id, space_id) ON DELETE CASCADE
);

CREATE INDEX mobile_asset_resources_parent_idx
    ON mobile_asset_resources (space_id, device_id, parent_client_asset_id);
