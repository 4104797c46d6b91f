-- A derivation is pending until it is adopted or discarded.
ALTER TABLE zevir_depth_derivations
    ADD COLUMN state text NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'adopted', 'discarded')),
    ADD COLUMN adopted_at timestamptz;

CREATE INDEX zevir_depth_derivations_pending_idx ON zevir_depth_derivations (created_at, space_id, asset_id)
    WHERE state = 'pending';
