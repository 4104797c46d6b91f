-- Star rating and pick flag on assets; comments.
ALTER TABLE assets
    ADD COLUMN rating smallint NOT NULL DEFAULT 0,
    ADD COLUMN pick_state text NOT NULL DEFAULT 'unflagged',
    ADD CONSTRAINT assets_rating_range CHECK (rating BETWEEN 0 AND 5),
    ADD CONSTRAINT assets_pick_state CHECK (pick_state IN ('unflagged', 'picked', 'rejected'));

CREATE INDEX assets_space_rating_timeline_idx ON assets (space_id, rating DESC, timeline_at DESC, asset_id DESC)
    WHERE rating > 0 AND trashed_at IS NULL;

CREATE INDEX assets_space_pick_timeline_idx ON assets (space_id, pick_state, timeline_at DESC, asset_id DESC)
    WHERE pick_state <> 'unflagged' AND trashed_at IS NULL;

CREATE TABLE asset_comments (
    comment_id uuid PRIMARY KEY,
    asset_id uuid NOT NULL REFERENCES assets(asset_id) ON DELETE CASCADE,
    body text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT asset_comments_body_length CHECK (char_length(btrim(body)) BETWEEN 1 AND 10000)
);

CREATE INDEX asset_comments_asset_created_idx ON asset_comments (asset_id, created_at, comment_id);
