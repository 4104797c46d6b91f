-- A person is merged only into a person of its own space; a commit receipt
-- names the identity mapping it relies on.
ALTER TABLE people
    DROP CONSTRAINT people_merged_into_person_id_fkey,
    ADD CONSTRAINT people_merged_into_person_space_fkey
        FOREIGN KEY (merged_into_person_id, space_id) REFERENCES people(person_id, space_id);

ALTER TABLE mobile_sync_uploads ADD COLUMN commit_mapping_client_asset_id uuid;

UPDATE mobile_sync_uploads
SET commit_mapping_client_asset_id = client_asset_id
WHERE state = 'committed';

ALTER TABLE mobile_sync_uploads
    ADD CONSTRAINT mobile_sync_uploads_commit_mapping_shape CHECK (
        (state = 'committed' AND commit_mapping_client_asset_id IS NOT NULL)
        OR (state <> 'committed' AND commit_mapping_client_asset_id IS NULL)),
    ADD CONSTRAINT mobile_sync_uploads_committed_mapping_fkey
        FOREIGN KEY (space_id, device_id, commit_mapping_client_asset_id)
        REFERENCES mobile_asset_identity_mappings(space_id, device_id, client_asset_id)
        DEFERRABLE INITIALLY DEFERRED;
