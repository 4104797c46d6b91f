// The pinned catalogue table compiled into the program.
//
// The real digests and download URLs are not filled in yet. Until they are,
// every digest is one that no model file has (all zeros) and every URL points
// at the reserved ".invalid" domain, which never resolves: an installation
// fails closed, either at the download or at the digest comparison, and no
// unverified file is ever published. Sizes are the published files' sizes.

#include "ambrisa/ml/model_packs.hpp"

namespace ambrisa::ml {

namespace {

// Must keep the form that is_pinned_digest accepts, since from_pins refuses a catalogue containing
// any other.
constexpr std::string_view kUnpinned = "0000000000000000000000000000000000000000000000000000000000000000";

// Builds one catalogue row. The path is used twice, as the install location below the runtime root
// and as the tail of the download URL, so the two cannot drift apart. The views are copied into
// strings that the row owns. The size is in bytes and has to be exact: the installer and
// model_pack_status compare it for equality before they look at the digest, so a row that is one
// byte off makes a good file count as corrupt.
ModelArtifact row(ModelPack pack, std::string_view path, std::uint64_t size, std::string_view role) {
  return ModelArtifact{pack, std::string(path), "https://models.invalid/" + std::string(path), std::string(kUnpinned),
                       size, std::string(role)};
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid. Rows have
// to be grouped by pack in the order of the ModelPack values, with unique paths below "models/",
// because from_pins refuses a table that breaks this. Several paths are also spelled out in
// bundle_rule, completion_check and pack_table, so a renamed file has to be changed there as well.
const ModelPackPins& shipped_model_pack_pins() {
  using P = ModelPack;
  // The members are filled by position. The strings after the rows have no labels, so leaving one
  // out or swapping two still compiles and puts values into the wrong members.
  static const ModelPackPins pins{
      {
          row(P::Semantic, "models/siglip2-base-224/text_model_quantized.onnx", 283'438'275,
              "SigLIP2 text encoder, quantized"),
          row(P::Semantic, "models/siglip2-base-224/vision_model_quantized.onnx", 94'553'333,
              "SigLIP2 image encoder, quantized"),
          row(P::Semantic, "models/siglip2-base-224/tokenizer.json", 34'363'039, "SigLIP2 tokenizer"),
          row(P::Faces, "models/face_landmarker.task", 3'758'596, "MediaPipe face landmarker task (float16)"),
          row(P::Faces, "models/face-identity/buffalo-l/det_10g.onnx", 16'923'827, "face detector (SCRFD 10G)"),
          row(P::Faces, "models/face-identity/buffalo-l/w600k_r50.onnx", 174'383'860,
              "face identity model (ArcFace ResNet-50)"),
          row(P::Pets, "models/pet-recognition-v1/detection/model.onnx", 107'835'234, "pet detector (RF-DETR nano)"),
          row(P::Pets, "models/pet-recognition-v1/recognition/model.onnx", 348'108'213, "pet identity model"),
          row(P::Segmentation, "models/mask-object-sam21-tiny.dtmodel", 143'293'697, "SAM 2.1 tiny bundle"),
          row(P::SubjectSaliency, "models/segmentation/u2netp.onnx", 4'574'861, "U2-Net small saliency model"),
          row(P::Restoration, "models/upscale-realplksr.dtmodel", 54'935'127, "RealPLKSR bundle"),
          row(P::RawDenoise, "models/rawdenoise-nind.dtmodel", 57'700'134, "RawNIND bundle"),
          row(P::Generation, "models/generation/ambrisa-inpaint-v1/model.onnx", 208'044'816, "LaMa, fp32"),
          row(P::PromptGeneration, "models/generation/ambrisa-sd15-inpaint-v1/unet/model.onnx", 1'720'173'976,
              "SD 1.5 inpainting UNet, fp16"),
          row(P::PromptGeneration, "models/generation/ambrisa-sd15-inpaint-v1/text_encoder/model.onnx", 246'476'214,
              "CLIP text encoder"),
          row(P::PromptGeneration, "models/generation/ambrisa-sd15-inpaint-v1/vae_encoder/model.onnx", 68'430'493,
              "VAE encoder"),
          row(P::PromptGeneration, "models/generation/ambrisa-sd15-inpaint-v1/vae_decoder/model.onnx", 99'094'195,
              "VAE decoder"),
          row(P::PromptGeneration, "models/generation/ambrisa-sd15-inpaint-v1/tokenizer/vocab.json", 1'059'962,
              "CLIP tokenizer vocabulary"),
          row(P::PromptGeneration, "models/generation/ambrisa-sd15-inpaint-v1/tokenizer/merges.txt", 524'619,
              "CLIP tokenizer merges"),
          row(P::PromptGeneration, "models/generation/ambrisa-sd15-inpaint-v1/tokenizer/tokenizer_config.json", 737,
              "tokenizer configuration"),
          row(P::PromptGeneration, "models/generation/ambrisa-sd15-inpaint-v1/scheduler/scheduler_config.json", 498,
              "scheduler configuration"),
          row(P::Depth, "models/depth-anything-v2-small/model_int8.onnx", 27'258'801, "Depth Anything V2 small, int8"),
          row(P::PortraitMatting, "models/portrait-matting-modnet/model.onnx", 25'969'398,
              "MODNet photographic portrait matting"),
      },
      std::string(kUnpinned),
      std::string(kUnpinned),
      std::string(kUnpinned),
      std::string(kUnpinned),
      "https://models.invalid/lama-onnx",
      "https://github.com/advimman/lama",
      "https://models.invalid/lama-onnx-export",
      "https://models.invalid/sd15-base-onnx",
      std::string(40, '0'),
      "https://models.invalid/sd15-inpainting-onnx",
      std::string(40, '0'),
  };
  // from_pins takes its argument by value, so the catalogue works on its own copy and this table
  // stays unchanged.
  return pins;
}

}  // namespace ambrisa::ml
