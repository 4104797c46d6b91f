-- Saved sets of edit operations of a space.
CREATE TABLE zevir_edit_presets (
    preset_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    name text NOT NULL,
    engine text NOT NULL,
    engine_build text NOT NULL,
    operations jsonb NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (space_id, name),
    CONSTRAINT zevir_edit_presets_name_check CHECK (char_length(btrim(name)) BETWEEN 1 AND 120),
    CONSTRAINT zevir_edit_presets_engine_check CHECK (engine = 'rezederu'),
    CONSTRAINT zevir_edit_presets_operations_check CHECK (jsonb_typeof(operations) = 'array')
);

CREATE INDEX zevir_edit_presets_space_idx ON zevir_edit_presets (space_id, updated_at DESC, preset_id);
