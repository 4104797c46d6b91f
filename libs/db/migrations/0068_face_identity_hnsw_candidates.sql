CREATE INDEX face_identity_embeddings_hnsw_cosine_idx
    ON face_identity_embeddings USING hnsw ((embedding::vector(128)) vector_cosine_ops)
    WITH (m = 16, ef_construction = 64)
    WHERE vector_dims(embedding) = 128;
