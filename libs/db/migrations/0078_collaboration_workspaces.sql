-- Workspaces (a family or a team), their members and the libraries they may use.
CREATE TABLE zevir_workspaces (
    workspace_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    name text NOT NULL,
    workspace_kind text NOT NULL,
    created_by_member_id uuid,
    created_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT zevir_workspaces_name CHECK (btrim(name) <> '' AND octet_length(name) <= 120),
    CONSTRAINT zevir_workspaces_kind CHECK (workspace_kind IN ('family', 'team')),
    UNIQUE (workspace_id, space_id),
    UNIQUE (space_id, name)
);

CREATE TABLE workspace_members (
    workspace_id uuid NOT NULL,
    space_id uuid NOT NULL,
    member_id uuid NOT NULL,
    role text NOT NULL DEFAULT 'member',
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (workspace_id, member_id),
    FOREIGN KEY (workspace_id, space_id) REFERENCES zevir_workspaces(workspace_id, space_id) ON DELETE CASCADE,
    FOREIGN KEY (member_id, space_id) REFERENCES zevir_members(member_id, space_id) ON DELETE CASCADE,
    CONSTRAINT workspace_members_role CHECK (role IN ('owner', 'manager', 'editor', 'member', 'viewer'))
);

CREATE INDEX workspace_members_member_idx ON workspace_members (space_id, member_id);

ALTER TABLE zevir_workspaces
    ADD CONSTRAINT zevir_workspaces_creator_fkey FOREIGN KEY (created_by_member_id, space_id)
        REFERENCES zevir_members(member_id, space_id) ON DELETE RESTRICT;

CREATE TABLE workspace_library_permissions (
    workspace_id uuid NOT NULL,
    space_id uuid NOT NULL,
    library_id uuid NOT NULL,
    permission text NOT NULL DEFAULT 'view',
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (workspace_id, library_id),
    FOREIGN KEY (workspace_id, space_id) REFERENCES zevir_workspaces(workspace_id, space_id) ON DELETE CASCADE,
    FOREIGN KEY (library_id, space_id) REFERENCES zevir_libraries(library_id, space_id) ON DELETE CASCADE,
    CONSTRAINT workspace_library_permissions_level CHECK (permission IN ('view', 'upload', 'edit', 'manage'))
);
