ALTER TABLE asset_metadata ADD COLUMN lens_make text;
