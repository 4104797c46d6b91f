-- People, the assignment of faces to people, and the journal of corrections
-- with a per-space revision.
ALTER TABLE asset_face_instances
    ADD CONSTRAINT asset_face_instances_person_reference_unique
        UNIQUE (asset_id, space_id, model_profile_id, face_index);

CREATE TABLE people_authorities (
    space_id uuid PRIMARY KEY REFERENCES spaces(space_id) ON DELETE CASCADE,
    revision bigint NOT NULL DEFAULT 0,
    updated_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT people_authorities_revision_nonnegative CHECK (revision >= 0)
);

CREATE TABLE people (
    person_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    display_name text NOT NULL,
    featured_asset_id uuid,
    featured_face_profile_id uuid,
    featured_face_index smallint,
    state text NOT NULL DEFAULT 'active',
    merged_into_person_id uuid REFERENCES people(person_id),
    authority_revision bigint NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT people_space_identity_unique UNIQUE (person_id, space_id),
    CONSTRAINT people_display_name_length CHECK (octet_length(display_name) <= 200),
    CONSTRAINT people_state CHECK (state IN ('active', 'merged', 'deleted')),
    CONSTRAINT people_revision_positive CHECK (authority_revision > 0),
    CONSTRAINT people_feature_shape CHECK (
        (featured_asset_id IS NULL AND featured_face_profile_id IS NULL AND featured_face_index IS NULL)
        OR (featured_asset_id IS NOT NULL AND featured_face_profile_id IS NOT NULL AND featured_face_index IS NOT NULL)),
    CONSTRAINT people_merge_shape CHECK (
        (state = 'merged' AND merged_into_person_id IS NOT NULL AND merged_into_person_id <> person_id)
        OR (state <> 'merged' AND merged_into_person_id IS NULL)),
    CONSTRAINT people_feature_face_fkey
        FOREIGN KEY (featured_asset_id, space_id, featured_face_profile_id, featured_face_index)
        REFERENCES asset_face_instances(asset_id, space_id, model_profile_id, face_index)
);

CREATE INDEX people_space_state_updated_idx ON people (space_id, state, updated_at DESC, person_id DESC);

CREATE TABLE person_memberships (
    person_id uuid NOT NULL,
    space_id uuid NOT NULL,
    asset_id uuid NOT NULL,
    face_profile_id uuid NOT NULL,
    face_index smallint NOT NULL,
    state text NOT NULL,
    source text NOT NULL,
    identity_profile_id uuid,
    confidence real,
    removed_by_correction_id uuid,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (person_id, asset_id, face_profile_id, face_index),
    CONSTRAINT person_memberships_person_space_fkey FOREIGN KEY (person_id, space_id)
        REFERENCES people(person_id, space_id),
    CONSTRAINT person_memberships_face_fkey FOREIGN KEY (asset_id, space_id, face_profile_id, face_index)
        REFERENCES asset_face_instances(asset_id, space_id, model_profile_id, face_index),
    CONSTRAINT person_memberships_identity_profile_fkey FOREIGN KEY (identity_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    CONSTRAINT person_memberships_state CHECK (state IN ('suggested', 'confirmed', 'removed')),
    CONSTRAINT person_memberships_source CHECK (source IN ('manual', 'import', 'model')),
    CONSTRAINT person_memberships_confidence CHECK (
        (source = 'model' AND identity_profile_id IS NOT NULL
            AND confidence IS NOT NULL AND confidence BETWEEN 0 AND 1)
        OR (source <> 'model' AND identity_profile_id IS NULL AND confidence IS NULL))
);

-- A face belongs to at most one person at a time.
CREATE UNIQUE INDEX person_memberships_one_active_person_per_face
    ON person_memberships (space_id, asset_id, face_profile_id, face_index)
    WHERE state <> 'removed';

CREATE INDEX person_memberships_person_active_idx
    ON person_memberships (space_id, person_id, asset_id, face_profile_id, face_index)
    WHERE state <> 'removed';

CREATE TABLE person_corrections (
    person_correction_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    idempotency_key text NOT NULL,
    operation text NOT NULL,
    payload jsonb NOT NULL,
    result jsonb NOT NULL,
    base_authority_revision bigint NOT NULL,
    result_authority_revision bigint NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT person_corrections_space_key_unique UNIQUE (space_id, idempotency_key),
    CONSTRAINT person_corrections_key_length CHECK (
        octet_length(idempotency_key) BETWEEN 1 AND 200 AND btrim(idempotency_key) <> ''),
    CONSTRAINT person_corrections_operation CHECK (operation IN (
        'create', 'rename', 'assign', 'unassign', 'merge', 'split', 'feature', 'delete', 'restore')),
    CONSTRAINT person_corrections_revisions CHECK (
        base_authority_revision >= 0 AND result_authority_revision = base_authority_revision + 1)
);

CREATE INDEX person_corrections_space_revision_idx
    ON person_corrections (space_id, result_authority_revision, person_correction_id);

-- Checked at commit, so a correction may mark memberships removed before its
-- journal row is written.
ALTER TABLE person_memberships
    ADD CONSTRAINT person_memberships_removed_by_correction_fkey
        FOREIGN KEY (removed_by_correction_id) REFERENCES person_corrections(person_correction_id)
        DEFERRABLE INITIALLY DEFERRED;
