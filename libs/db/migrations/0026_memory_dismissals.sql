-- Memories the user hid, until a day or for good.
CREATE TABLE memory_dismissals (
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    memory_key text NOT NULL,
    hidden_until date,
    permanently_hidden boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (space_id, memory_key),
    CONSTRAINT memory_dismissals_key_nonblank CHECK (btrim(memory_key) <> ''),
    CONSTRAINT memory_dismissals_mode CHECK (
        (permanently_hidden AND hidden_until IS NULL)
        OR (NOT permanently_hidden AND hidden_until IS NOT NULL))
);

CREATE INDEX memory_dismissals_hidden_idx
    ON memory_dismissals (space_id, permanently_hidden, hidden_until, memory_key);
