-- A free colour label of at most 64 characters; the empty text means none.
ALTER TABLE assets
    ADD COLUMN color_label text NOT NULL DEFAULT '',
    ADD CONSTRAINT assets_color_label_length CHECK (char_length(color_label) <= 64),
    ADD CONSTRAINT assets_color_label_no_controls CHECK (color_label !~ '[[:cntrl:]]');
