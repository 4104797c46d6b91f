-- A candidate patch is adopted or discarded by the user.
ALTER TABLE zevir_generation_candidates
    ADD COLUMN state text NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'adopted', 'discarded')),
    ADD COLUMN adopted_at timestamptz,
    ADD COLUMN discarded_at timestamptz;

CREATE INDEX zevir_generation_candidates_state_idx ON zevir_generation_candidates (task_id, state, created_at);
