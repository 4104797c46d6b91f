-- Creator and rights texts the user set for export, in place of the file's own.
CREATE TABLE asset_rights_overrides (
    asset_id uuid PRIMARY KEY REFERENCES assets(asset_id) ON DELETE CASCADE,
    creator text,
    rights text,
    updated_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT asset_rights_overrides_nonempty CHECK (
        (creator IS NOT NULL AND length(btrim(creator)) BETWEEN 1 AND 300)
        OR (rights IS NOT NULL AND length(btrim(rights)) BETWEEN 1 AND 2000)),
    CONSTRAINT asset_rights_overrides_creator_length CHECK (
        creator IS NULL OR length(btrim(creator)) BETWEEN 1 AND 300),
    CONSTRAINT asset_rights_overrides_rights_length CHECK (
        rights IS NULL OR length(btrim(rights)) BETWEEN 1 AND 2000)
);

COMMENT ON TABLE asset_rights_overrides IS
    'User-authored export metadata overrides. Source EXIF/IPTC/XMP remain immutable.';
