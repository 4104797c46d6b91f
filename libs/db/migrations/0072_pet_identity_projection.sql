-- Pets found by grouping detections, and the assignment of detections to pets.
CREATE TABLE pets (
    pet_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    identity_profile_id uuid NOT NULL,
    species text NOT NULL,
    display_name text,
    hidden boolean NOT NULL DEFAULT false,
    active boolean NOT NULL DEFAULT true,
    model_cluster_key text,
    representative_asset_id uuid,
    representative_detector_profile_id uuid,
    representative_detection_index smallint,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT pets_profile_space_fkey FOREIGN KEY (identity_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    CONSTRAINT pets_species CHECK (species IN ('cat','dog')),
    CONSTRAINT pets_name CHECK (display_name IS NULL OR length(btrim(display_name)) BETWEEN 1 AND 200),
    CONSTRAINT pets_representative_fkey
        FOREIGN KEY (representative_asset_id, representative_detector_profile_id, representative_detection_index)
        REFERENCES asset_pet_detections(asset_id, detector_profile_id, detection_index) ON DELETE SET NULL,
    UNIQUE (space_id, identity_profile_id, model_cluster_key)
);

CREATE INDEX pets_space_active_idx ON pets (space_id, active, hidden, species, updated_at DESC);

CREATE TABLE pet_detection_memberships (
    space_id uuid NOT NULL,
    pet_id uuid NOT NULL REFERENCES pets(pet_id) ON DELETE CASCADE,
    asset_id uuid NOT NULL,
    detector_profile_id uuid NOT NULL,
    detection_index smallint NOT NULL,
    identity_profile_id uuid NOT NULL,
    confidence real NOT NULL,
    origin text NOT NULL DEFAULT 'model',
    state text NOT NULL DEFAULT 'active',
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (space_id, asset_id, detector_profile_id, detection_index),
    CONSTRAINT pet_memberships_detection_fkey FOREIGN KEY (asset_id, detector_profile_id, detection_index)
        REFERENCES asset_pet_detections(asset_id, detector_profile_id, detection_index) ON DELETE CASCADE,
    CONSTRAINT pet_memberships_profile_space_fkey FOREIGN KEY (identity_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    CONSTRAINT pet_memberships_confidence CHECK (confidence BETWEEN 0 AND 1),
    CONSTRAINT pet_memberships_origin CHECK (origin IN ('model','manual')),
    CONSTRAINT pet_memberships_state CHECK (state IN ('active','removed'))
);

CREATE INDEX pet_memberships_pet_idx ON pet_detection_memberships (pet_id, state);
