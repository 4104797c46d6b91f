-- The people who share a space, their phones and their upload spaces.
CREATE TABLE zevir_members (
    member_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    display_name text NOT NULL,
    role text NOT NULL DEFAULT 'member',
    created_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT zevir_members_name CHECK (btrim(display_name) <> '' AND octet_length(display_name) <= 120),
    CONSTRAINT zevir_members_role CHECK (role IN ('admin', 'member')),
    UNIQUE (member_id, space_id)
);

-- A space has at most one administrator.
CREATE UNIQUE INDEX zevir_members_one_admin_idx ON zevir_members (space_id) WHERE role = 'admin';

CREATE TABLE member_devices (
    space_id uuid NOT NULL,
    member_id uuid NOT NULL,
    device_id uuid NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (member_id, device_id),
    UNIQUE (device_id),
    FOREIGN KEY (member_id, space_id) REFERENCES zevir_members(member_id, space_id) ON DELETE CASCADE,
    FOREIGN KEY (device_id, space_id) REFERENCES paired_devices(device_id, space_id) ON DELETE CASCADE
);

CREATE INDEX member_devices_space_idx ON member_devices (space_id, member_id);

CREATE TABLE member_upload_spaces (
    upload_space_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    member_id uuid NOT NULL,
    display_name text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (member_id),
    FOREIGN KEY (member_id, space_id) REFERENCES zevir_members(member_id, space_id) ON DELETE CASCADE
);
