-- Analysis model registry and curation groups of copies, near duplicates and bursts.
ALTER TABLE assets
    ADD CONSTRAINT assets_asset_space_unique UNIQUE (asset_id, space_id);

CREATE TABLE model_profiles (
    model_profile_id uuid NOT NULL,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    capability text NOT NULL,
    profile_version text NOT NULL,
    manifest jsonb NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT model_profiles_pkey PRIMARY KEY (model_profile_id),
    UNIQUE (space_id, capability, profile_version),
    UNIQUE (model_profile_id, space_id),
    CONSTRAINT model_profiles_capability_not_blank CHECK (btrim(capability) <> ''),
    CONSTRAINT model_profiles_version_not_blank CHECK (btrim(profile_version) <> '')
);

CREATE TABLE curation_groups (
    group_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    model_profile_id uuid NOT NULL,
    kind text NOT NULL,
    recommendation text NOT NULL,
    merge_feasibility text NOT NULL,
    recommended_asset_id uuid NOT NULL,
    confidence real NOT NULL,
    expected_reclaimable_bytes bigint NOT NULL,
    review_state text NOT NULL DEFAULT 'pending',
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT curation_groups_kind CHECK (kind IN ('exact_copy', 'edited_copy', 'near_duplicate', 'burst')),
    CONSTRAINT curation_groups_recommendation CHECK (recommendation IN ('merge_zevir', 'keep_best', 'review')),
    CONSTRAINT curation_groups_merge_feasibility CHECK (merge_feasibility IN ('eligible', 'not_worthwhile', 'unsafe')),
    CONSTRAINT curation_groups_merge_requires_eligibility CHECK (recommendation <> 'merge_zevir' OR merge_feasibility = 'eligible'),
    CONSTRAINT curation_groups_confidence_range CHECK (confidence >= 0 AND confidence <= 1),
    CONSTRAINT curation_groups_reclaimable_nonnegative CHECK (expected_reclaimable_bytes >= 0),
    CONSTRAINT curation_groups_review_state CHECK (review_state IN ('pending', 'accepted', 'dismissed')),
    CONSTRAINT curation_groups_profile_space_fkey FOREIGN KEY (model_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    CONSTRAINT curation_groups_recommended_asset_space_fkey FOREIGN KEY (recommended_asset_id, space_id)
        REFERENCES assets(asset_id, space_id),
    UNIQUE (group_id, space_id)
);

CREATE INDEX curation_groups_space_review_idx
    ON curation_groups (space_id, review_state, confidence DESC, updated_at DESC);

CREATE TABLE curation_group_assets (
    group_id uuid NOT NULL,
    space_id uuid NOT NULL,
    asset_id uuid NOT NULL,
    role text NOT NULL,
    rank integer NOT NULL,
    quality_score real,
    sharpness_score real,
    eyes_open_score real,
    exposure_score real,
    reasons jsonb NOT NULL DEFAULT '[]'::jsonb,
    PRIMARY KEY (group_id, asset_id),
    CONSTRAINT curation_group_assets_role CHECK (role IN ('recommended', 'merge_source', 'remove_candidate', 'alternative')),
    CONSTRAINT curation_group_assets_rank_nonnegative CHECK (rank >= 0),
    CONSTRAINT curation_group_assets_quality_range CHECK (quality_score IS NULL OR quality_score BETWEEN 0 AND 1),
    CONSTRAINT curation_group_assets_sharpness_range CHECK (sharpness_score IS NULL OR sharpness_score BETWEEN 0 AND 1),
    CONSTRAINT curation_group_assets_eyes_open_range CHECK (eyes_open_score IS NULL OR eyes_open_score BETWEEN 0 AND 1),
    CONSTRAINT curation_group_assets_exposure_range CHECK (exposure_score IS NULL OR exposure_score BETWEEN 0 AND 1),
    CONSTRAINT curation_group_assets_group_space_fkey FOREIGN KEY (group_id, space_id)
        REFERENCES curation_groups(group_id, space_id) ON DELETE CASCADE,
    CONSTRAINT curation_group_assets_asset_space_fkey FOREIGN KEY (asset_id, space_id)
        REFERENCES assets(asset_id, space_id) ON DELETE CASCADE
);

CREATE INDEX curation_group_assets_asset_idx ON curation_group_assets (asset_id);

CREATE TABLE curation_merge_plans (
    merge_plan_id uuid PRIMARY KEY,
    group_id uuid NOT NULL,
    space_id uuid NOT NULL,
    base_asset_id uuid NOT NULL,
    output_asset_id uuid,
    state text NOT NULL DEFAULT 'proposed',
    recipe jsonb NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT curation_merge_plans_state CHECK (state IN ('proposed', 'rendered', 'accepted', 'rejected', 'failed')),
    CONSTRAINT curation_merge_plans_group_space_fkey FOREIGN KEY (group_id, space_id)
        REFERENCES curation_groups(group_id, space_id) ON DELETE CASCADE,
    CONSTRAINT curation_merge_plans_base_asset_space_fkey FOREIGN KEY (base_asset_id, space_id)
        REFERENCES assets(asset_id, space_id),
    CONSTRAINT curation_merge_plans_output_asset_space_fkey FOREIGN KEY (output_asset_id, space_id)
        REFERENCES assets(asset_id, space_id)
);

-- A group has at most one active plan.
CREATE UNIQUE INDEX curation_merge_plans_one_active_per_group_idx ON curation_merge_plans (group_id)
    WHERE state IN ('proposed', 'rendered');
