-- Each face found on an asset by a face profile.
CREATE TABLE asset_face_instances (
    asset_id uuid NOT NULL,
    space_id uuid NOT NULL,
    model_profile_id uuid NOT NULL,
    source_blob_hash text NOT NULL,
    face_index smallint NOT NULL,
    bounds_left real NOT NULL,
    bounds_top real NOT NULL,
    bounds_right real NOT NULL,
    bounds_bottom real NOT NULL,
    landmark_count integer NOT NULL,
    computed_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (asset_id, model_profile_id, face_index),
    CONSTRAINT asset_face_instances_asset_source_fkey FOREIGN KEY (asset_id, space_id, source_blob_hash)
        REFERENCES assets(asset_id, space_id, original_blob_hash) ON DELETE CASCADE,
    CONSTRAINT asset_face_instances_profile_space_fkey FOREIGN KEY (model_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    CONSTRAINT asset_face_instances_index_nonnegative CHECK (face_index >= 0),
    CONSTRAINT asset_face_instances_landmarks_positive CHECK (landmark_count > 0),
    CONSTRAINT asset_face_instances_bounds CHECK (
        bounds_left BETWEEN 0 AND 1 AND bounds_top BETWEEN 0 AND 1
        AND bounds_right BETWEEN 0 AND 1 AND bounds_bottom BETWEEN 0 AND 1
        AND bounds_left < bounds_right AND bounds_top < bounds_bottom)
);

CREATE INDEX asset_face_instances_space_profile_idx
    ON asset_face_instances (space_id, model_profile_id, asset_id, face_index);
