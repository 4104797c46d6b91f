-- Identity embeddings of faces, bound to the face of the current original.
ALTER TABLE asset_face_instances
    ADD CONSTRAINT asset_face_instances_source_unique
        UNIQUE (asset_id, space_id, model_profile_id, face_index, source_blob_hash);

CREATE TABLE face_identity_embeddings (
    asset_id uuid NOT NULL,
    space_id uuid NOT NULL,
    face_profile_id uuid NOT NULL,
    face_index smallint NOT NULL,
    identity_profile_id uuid NOT NULL,
    source_blob_hash text NOT NULL,
    aligned_input_sha256 text NOT NULL,
    embedding vector NOT NULL,
    vector_payload_sha256 text NOT NULL,
    origin_device_id text NOT NULL,
    computed_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (asset_id, face_profile_id, face_index, identity_profile_id),
    CONSTRAINT face_identity_embeddings_face_source_fkey
        FOREIGN KEY (asset_id, space_id, face_profile_id, face_index, source_blob_hash)
        REFERENCES asset_face_instances(asset_id, space_id, model_profile_id, face_index, source_blob_hash)
        ON DELETE CASCADE,
    CONSTRAINT face_identity_embeddings_profile_space_fkey FOREIGN KEY (identity_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    CONSTRAINT face_identity_embeddings_dimension CHECK (vector_dims(embedding) BETWEEN 1 AND 4096),
    CONSTRAINT face_identity_embeddings_aligned_hash CHECK (aligned_input_sha256 ~ '^[0-9a-f]{64}$'),
    CONSTRAINT face_identity_embeddings_payload_hash CHECK (vector_payload_sha256 ~ '^[0-9a-f]{64}$'),
    CONSTRAINT face_identity_embeddings_origin CHECK (
        btrim(origin_device_id) <> '' AND octet_length(origin_device_id) <= 200)
);

CREATE INDEX face_identity_embeddings_profile_idx
    ON face_identity_embeddings (space_id, identity_profile_id, asset_id, face_index);
