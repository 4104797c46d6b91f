-- An envelope belongs to the asset together with its current original.
ALTER TABLE mobile_intelligence_envelopes
    ADD CONSTRAINT mobile_intelligence_envelopes_asset_source_fkey
        FOREIGN KEY (canonical_asset_id, space_id, source_blob_hash)
        REFERENCES assets(asset_id, space_id, original_blob_hash) ON DELETE CASCADE;
