-- The user's last decision about a pet detection; it outlives re-analysis.
CREATE TABLE pet_detection_corrections (
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    asset_id uuid NOT NULL,
    detector_profile_id uuid NOT NULL,
    detection_index smallint NOT NULL,
    action text NOT NULL,
    target_pet_id uuid REFERENCES pets(pet_id) ON DELETE CASCADE,
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (space_id, asset_id, detector_profile_id, detection_index),
    CONSTRAINT pet_corrections_asset_space_fkey FOREIGN KEY (asset_id, space_id)
        REFERENCES assets(asset_id, space_id) ON DELETE CASCADE,
    CONSTRAINT pet_corrections_action CHECK (
        (action='removed' AND target_pet_id IS NULL) OR
        (action='assigned' AND target_pet_id IS NOT NULL))
);
