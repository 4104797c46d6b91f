-- Results computed on a phone carry the payload hash and the device.
ALTER TABLE asset_visual_embeddings
    ADD COLUMN vector_payload_sha256 text,
    ADD COLUMN origin_device_id text,
    ADD CONSTRAINT asset_visual_embeddings_payload_hash CHECK (
        vector_payload_sha256 IS NULL OR vector_payload_sha256 ~ '^[0-9a-f]{64}$'),
    ADD CONSTRAINT asset_visual_embeddings_origin CHECK (
        origin_device_id IS NULL OR (btrim(origin_device_id) <> '' AND octet_length(origin_device_id) <= 200)),
    ADD CONSTRAINT asset_visual_embeddings_mobile_shape CHECK (
        (vector_payload_sha256 IS NULL AND origin_device_id IS NULL)
        OR (vector_payload_sha256 IS NOT NULL AND origin_device_id IS NOT NULL));

ALTER TABLE asset_face_signals
    ADD COLUMN result_payload_sha256 text,
    ADD COLUMN origin_device_id text,
    ADD CONSTRAINT asset_face_signals_payload_hash CHECK (
        result_payload_sha256 IS NULL OR result_payload_sha256 ~ '^[0-9a-f]{64}$'),
    ADD CONSTRAINT asset_face_signals_origin CHECK (
        origin_device_id IS NULL OR (btrim(origin_device_id) <> '' AND octet_length(origin_device_id) <= 200)),
    ADD CONSTRAINT asset_face_signals_mobile_shape CHECK (
        (result_payload_sha256 IS NULL AND origin_device_id IS NULL)
        OR (result_payload_sha256 IS NOT NULL AND origin_device_id IS NOT NULL));
