-- Discarded depth maps that nothing refers to any more are collected.
ALTER TABLE zevir_depth_derivations DROP CONSTRAINT zevir_depth_derivations_state_check;

ALTER TABLE zevir_depth_derivations ADD CONSTRAINT zevir_depth_derivations_state_check CHECK (
    state IN ('pending', 'adopted', 'discarded', 'collecting', 'collected', 'retained'));

CREATE INDEX zevir_depth_derivations_discarded_idx ON zevir_depth_derivations (created_at, space_id, asset_id)
    WHERE state = 'discarded';
