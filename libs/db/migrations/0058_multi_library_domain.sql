-- Libraries gather the assets of the sources bound to them. Memberships follow
-- asset sources through a row trigger.
ALTER TABLE managed_libraries
    DROP CONSTRAINT managed_libraries_source_kind_check,
    ADD CONSTRAINT managed_libraries_source_kind_check CHECK (
        source_kind IN ('local', 'removable', 'network', 'cloud', 'camera')),
    ADD CONSTRAINT managed_libraries_id_space_unique UNIQUE (library_id, space_id);

CREATE TABLE zevir_libraries (
    library_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    name text NOT NULL,
    is_system boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT zevir_libraries_name_nonempty CHECK (btrim(name) <> '' AND octet_length(name) <= 120),
    UNIQUE (library_id, space_id)
);

CREATE UNIQUE INDEX zevir_libraries_space_name_idx ON zevir_libraries (space_id, lower(name));

-- At most one built-in library per space.
CREATE UNIQUE INDEX zevir_libraries_one_system_idx ON zevir_libraries (space_id) WHERE is_system;

CREATE TABLE library_source_bindings (
    space_id uuid NOT NULL,
    library_id uuid NOT NULL,
    source_id uuid NOT NULL,
    is_operation_owner boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (library_id, source_id),
    CONSTRAINT library_source_bindings_library_fkey FOREIGN KEY (library_id, space_id)
        REFERENCES zevir_libraries(library_id, space_id) ON DELETE CASCADE,
    CONSTRAINT library_source_bindings_source_fkey FOREIGN KEY (source_id, space_id)
        REFERENCES managed_libraries(library_id, space_id) ON DELETE CASCADE
);

-- At most one library owns the file operations of a source.
CREATE UNIQUE INDEX library_source_bindings_one_owner_idx ON library_source_bindings (source_id)
    WHERE is_operation_owner;

CREATE INDEX library_source_bindings_space_idx ON library_source_bindings (space_id, library_id, created_at);

CREATE TABLE library_asset_memberships (
    space_id uuid NOT NULL,
    library_id uuid NOT NULL,
    asset_id uuid NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (library_id, asset_id),
    CONSTRAINT library_asset_memberships_library_fkey FOREIGN KEY (library_id, space_id)
        REFERENCES zevir_libraries(library_id, space_id) ON DELETE CASCADE,
    CONSTRAINT library_asset_memberships_asset_fkey FOREIGN KEY (asset_id, space_id)
        REFERENCES assets(asset_id, space_id) ON DELETE CASCADE
);

CREATE INDEX library_asset_memberships_space_idx ON library_asset_memberships (space_id, library_id, asset_id);

CREATE TABLE device_library_grants (
    space_id uuid NOT NULL,
    device_id uuid NOT NULL,
    library_id uuid NOT NULL,
    is_default_upload_target boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (device_id, library_id),
    CONSTRAINT device_library_grants_device_fkey FOREIGN KEY (device_id, space_id)
        REFERENCES paired_devices(device_id, space_id) ON DELETE CASCADE,
    CONSTRAINT device_library_grants_library_fkey FOREIGN KEY (library_id, space_id)
        REFERENCES zevir_libraries(library_id, space_id) ON DELETE CASCADE
);

-- At most one default upload target per device.
CREATE UNIQUE INDEX device_library_grants_one_default_idx ON device_library_grants (space_id, device_id)
    WHERE is_default_upload_target;

CREATE INDEX device_library_grants_space_library_idx ON device_library_grants (space_id, library_id, device_id);

-- Keeps library_asset_memberships in step with asset_sources: a new source row
-- makes its asset a member of every library its source is bound to; a removed
-- or changed source row drops the memberships no remaining bound source of the
-- asset supports.
CREATE OR REPLACE FUNCTION zevir_sync_library_asset_memberships() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        INSERT INTO library_asset_memberships (space_id, library_id, asset_id)
        SELECT b.space_id, b.library_id, NEW.asset_id
        FROM library_source_bindings b
        JOIN managed_libraries s ON s.library_id = b.source_id AND s.space_id = b.space_id
        WHERE b.source_id = NEW.library_id
        ON CONFLICT DO NOTHING;
    END IF;

    IF TG_OP IN ('DELETE', 'UPDATE') THEN
        DELETE FROM library_asset_memberships m
        WHERE m.asset_id = OLD.asset_id
          AND NOT EXISTS (
              SELECT 1
              FROM asset_sources src
              JOIN library_source_bindings b ON b.source_id = src.library_id
              WHERE src.asset_id = m.asset_id
                AND b.library_id = m.library_id
                AND b.space_id = m.space_id
          );
    END IF;

    IF TG_OP = 'DELETE' THEN
        RETURN OLD;
    END IF;
    RETURN NEW;
END;
$$;

CREATE TRIGGER asset_sources_sync_library_memberships
    AFTER INSERT OR UPDATE OR DELETE ON asset_sources
    FOR EACH ROW EXECUTE FUNCTION zevir_sync_library_asset_memberships();
