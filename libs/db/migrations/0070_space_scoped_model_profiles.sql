-- A profile identifier is registered once per space.
ALTER TABLE asset_vlm_annotations DROP CONSTRAINT asset_vlm_annotations_model_profile_id_fkey;

ALTER TABLE model_profiles DROP CONSTRAINT model_profiles_pkey;

ALTER TABLE model_profiles ADD CONSTRAINT model_profiles_pkey PRIMARY KEY (model_profile_id, space_id);

ALTER TABLE asset_vlm_annotations
    ADD CONSTRAINT asset_vlm_annotations_profile_space_fkey FOREIGN KEY (model_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id);
