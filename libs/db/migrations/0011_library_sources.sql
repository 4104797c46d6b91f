-- Kind, name and availability of each source.
ALTER TABLE managed_libraries
    ADD COLUMN source_kind text NOT NULL DEFAULT 'local',
    ADD COLUMN display_name text,
    ADD COLUMN availability text NOT NULL DEFAULT 'online',
    ADD COLUMN last_checked_at timestamptz NOT NULL DEFAULT now(),
    ADD COLUMN last_error text,
    ADD CONSTRAINT managed_libraries_source_kind_check CHECK (source_kind IN ('local', 'removable', 'network', 'cloud')),
    ADD CONSTRAINT managed_libraries_availability_check CHECK (availability IN ('online', 'offline', 'unknown'));

-- Roots on a network share (\\server\share, or its long form \\?\UNC\server\share)
-- are network sources. The long form of a drive path (\\?\C:\...) stays local.
UPDATE managed_libraries
SET source_kind = 'network'
WHERE root_path LIKE E'\\\\\\\\?\\\\UNC\\\\%'
   OR (root_path LIKE E'\\\\\\\\%' AND root_path NOT LIKE E'\\\\\\\\?\\\\%');

CREATE INDEX managed_libraries_space_kind_idx ON managed_libraries (space_id, source_kind, created_at);
