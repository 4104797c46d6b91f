-- Catalogs that lost every unique constraint on (asset_id, space_id) get one
-- back, since composite references to assets need it.
DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1
        FROM pg_constraint c
        JOIN pg_class t ON t.oid = c.conrelid
        JOIN pg_namespace n ON n.oid = t.relnamespace
        WHERE n.nspname = 'public'
          AND t.relname = 'assets'
          AND c.contype = 'u'
          AND pg_get_constraintdef(c.oid) = 'UNIQUE (asset_id, space_id)'
    ) THEN
        ALTER TABLE assets ADD CONSTRAINT assets_id_space_unique UNIQUE (asset_id, space_id);
    END IF;
END;
$$;
