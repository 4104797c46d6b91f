/*
 * Keeps each tag vocabulary as a single macro list, which is expanded here into a scoped enum and
 * in tags.cpp into a table of numbers and names, so the two cannot drift apart. A new tag needs
 * just one X(name, number) entry, put at its place by number, because a static_assert in tags.cpp
 * rejects disorder and repeats. The functions are overloaded on the enum type: the enum a caller
 * picks decides which table is searched and which vocabulary a message names.
 */
#pragma once
// The TIFF tags the decoders look up, by name, in three vocabularies:
// TiffCommonTag (baseline TIFF, DNG and the camera makers' TIFF variants),
// ExifTag (the TIFF, EXIF and extension tags of the EXIF record) and
// OrfMakernote (the root tags of the Olympus maker note). A variant's value
// is its tag number; its text form is its name, which messages print. One
// name may stand in two vocabularies with the same number (Make 271) or with
// different ones (CFAPattern: 33422 TIFF/EP, 41730 EXIF).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/raw/error.hpp"

// Each list is X(name, number), by number. KdcIFD and RawInfo are named for
// completeness; no lookup uses them (their numbers are those the makers use).
#define AMBRISA_RAW_TIFF_COMMON_TAGS(X) \
  X(PanaWidth, 2) X(PanaLength, 3) X(NefWB0, 12) X(NrwWB, 20) X(NefSerial, 29) X(Cr2PowerShotWB, 41) \
  X(Cr2OldOffset, 129) X(NefMeta1, 140) X(NefMeta2, 150) X(NefWB1, 151) X(Cr2OldWB, 164) X(NefKey, 167) \
  X(NewSubFileType, 254) X(ImageWidth, 256) X(ImageLength, 257) X(BitsPerSample, 258) X(Compression, 259) \
  X(PhotometricInt, 262) X(Make, 271) X(Model, 272) X(StripOffsets, 273) X(Orientation, 274) \
  X(SamplesPerPixel, 277) X(RowsPerStrip, 278) X(StripByteCounts, 279) X(PanaOffsets, 280) \
  X(XResolution, 282) X(YResolution, 283) X(GrayResponse, 291) X(ResolutionUnit, 296) X(Software, 305) \
  X(Artist, 315) X(Predictor, 317) X(TileWidth, 322) X(TileLength, 323) X(TileOffsets, 324) \
  X(TileByteCounts, 325) X(SubIFDs, 330) X(SampleFormat, 339) X(PefBlackLevels, 512) X(PefWB, 513) \
  X(PefHuffman, 544) X(Xmp, 700) X(DcrWB, 1021) X(DcrLinearization, 2317) X(EpsonWB, 3712) X(KodakWB, 3840) \
  X(RafOldWB, 12272) X(Cr2ColorData, 16385) X(SonyCurve, 28688) X(SonyOffset, 29184) X(SonyLength, 29185) \
  X(SonyKey, 29217) X(CFARepeatPatternDim, 33421) X(CFAPattern, 33422) X(KodakIFD, 33424) \
  X(LeafMetadata, 34310) X(ExifIFDPointer, 34665) X(Makernote, 37500) X(SrwSensorAreas, 40976) \
  X(Cr2Id, 50648) X(DNGVersion, 50706) X(Linearization, 50712) X(BlackLevels, 50714) X(WhiteLevel, 50717) \
  X(ColorMatrix1, 50721) X(ColorMatrix2, 50722) X(AsShotNeutral, 50728) X(DNGPrivateArea, 50740) \
  X(Cr2StripeWidths, 50752) X(ActiveArea, 50829) X(MaskedAreas, 50830) X(TimeCodes, 51043) \
  X(FrameFrate, 51044) X(TStop, 51058) X(RafRawSubIFD, 61440) X(RafImageWidth, 61441) \
  X(RafImageLength, 61442) X(RafBitsPerSample, 61443) X(RafWBGRB, 61454) X(KdcWB, 64042) X(KdcWidth, 64768) \
  X(KdcLength, 64769) X(KdcOffset, 64772) X(KdcIFD, 65024)

// Names must be unique within a list because they become enumerators, so a second tag of the same
// name carries a 2: Model is 272 and Model2 is 33405, CFAPattern is 41730 and CFAPattern2 is
// 33422. The same number can also have another name than in the common list: 257 is ImageHeight
// here but ImageLength there, and 330 is A100DataOffset here but SubIFDs there. To go from one
// vocabulary to the other, convert by number and not by name.
#define AMBRISA_RAW_EXIF_TAGS(X) \
  X(InteropIndex, 1) X(InteropVersion, 2) X(ProcessingSoftware, 11) X(SubfileType, 254) \
  X(OldSubfileType, 255) X(ImageWidth, 256) X(ImageHeight, 257) X(BitsPerSample, 258) X(Compression, 259) \
  X(PhotometricInterpretation, 262) X(Thresholding, 263) X(CellWidth, 264) X(CellLength, 265) \
  X(FillOrder, 266) X(DocumentName, 269) X(ImageDescription, 270) X(Make, 271) X(Model, 272) \
  X(StripOffsets, 273) X(Orientation, 274) X(SamplesPerPixel, 277) X(RowsPerStrip, 278) \
  X(StripByteCounts, 279) X(MinSampleValue, 280) X(MaxSampleValue, 281) X(XResolution, 282) \
  X(YResolution, 283) X(PlanarConfiguration, 284) X(PageName, 285) X(XPosition, 286) X(YPosition, 287) \
  X(FreeOffsets, 288) X(FreeByteCounts, 289) X(GrayResponseUnit, 290) X(GrayResponseCurve, 291) \
  X(T4Options, 292) X(T6Options, 293) X(ResolutionUnit, 296) X(PageNumber, 297) X(ColorResponseUnit, 300) \
  X(TransferFunction, 301) X(Software, 305) X(ModifyDate, 306) X(Artist, 315) X(HostComputer, 316) \
  X(Predictor, 317) X(WhitePoint, 318) X(PrimaryChromaticities, 319) X(ColorMap, 320) X(HalftoneHints, 321) \
  X(TileWidth, 322) X(TileLength, 323) X(TileOffsets, 324) X(TileByteCounts, 325) X(BadFaxLines, 326) \
  X(CleanFaxData, 327) X(ConsecutiveBadFaxLines, 328) X(A100DataOffset, 330) X(InkSet, 332) X(InkNames, 333) \
  X(NumberofInks, 334) X(DotRange, 336) X(TargetPrinter, 337) X(ExtraSamples, 338) X(SampleFormat, 339) \
  X(SMinSampleValue, 340) X(SMaxSampleValue, 341) X(TransferRange, 342) X(ClipPath, 343) \
  X(XClipPathUnits, 344) X(YClipPathUnits, 345) X(Indexed, 346) X(JPEGTables, 347) X(OPIProxy, 351) \
  X(GlobalParametersIFD, 400) X(ProfileType, 401) X(FaxProfile, 402) X(CodingMethods, 403) \
  X(VersionYear, 404) X(ModeNumber, 405) X(Decode, 433) X(DefaultImageColor, 434) X(T82Options, 435) \
  X(JPEGTables2, 437) X(JPEGProc, 512) X(JPEGInterchangeFormat, 513) X(JPEGInterchangeFormatLength, 514) \
  X(JPEGRestartInterval, 515) X(JPEGLosslessPredictors, 517) X(JPEGPointTransforms, 518) X(JPEGQTables, 519) \
  X(JPEGDCTables, 520) X(JPEGACTables, 521) X(YCbCrCoefficients, 529) X(YCbCrSubSampling, 530) \
  X(YCbCrPositioning, 531) X(ReferenceBlackWhite, 532) X(StripRowCounts, 559) X(ApplicationNotes, 700) \
  X(USPTOMiscellaneous, 999) X(RelatedImageFileFormat, 4096) X(RelatedImageWidth, 4097) \
  X(RelatedImageHeight, 4098) X(Rating, 18246) X(XpDipXml, 18247) X(StitchInfo, 18248) \
  X(RatingPercent, 18249) X(SonyRawFileType, 28672) X(SonyToneCurve, 28688) X(VignettingCorrection, 28721) \
  X(VignettingCorrParams, 28722) X(ChromaticAberrationCorrection, 28724) \
  X(ChromaticAberrationCorrParams, 28725) X(DistortionCorrection, 28726) X(DistortionCorrParams, 28727) \
  X(SonyRawImageSize, 28728) X(SonyCropTopLeft, 29895) X(SonyCropSize, 29896) X(ImageID, 32781) \
  X(WangTag1, 32931) X(WangAnnotation, 32932) X(WangTag3, 32933) X(WangTag4, 32934) \
  X(ImageReferencePoints, 32953) X(RegionXformTackPoint, 32954) X(WarpQuadrilateral, 32955) \
  X(AffineTransformMat, 32956) X(Matteing, 32995) X(DataType, 32996) X(ImageDepth, 32997) X(TileDepth, 32998) \
  X(ImageFullWidth, 33300) X(ImageFullHeight, 33301) X(TextureFormat, 33302) X(WrapModes, 33303) \
  X(FovCot, 33304) X(MatrixWorldToScreen, 33305) X(MatrixWorldToCamera, 33306) X(Model2, 33405) \
  X(CFARepeatPatternDim, 33421) X(CFAPattern2, 33422) X(BatteryLevel, 33423) X(KodakIFD, 33424) \
  X(Copyright, 33432) X(ExposureTime, 33434) X(FNumber, 33437) X(MDFileTag, 33445) X(MDScalePixel, 33446) \
  X(MDColorTable, 33447) X(MDLabName, 33448) X(MDSampleInfo, 33449) X(MDPrepDate, 33450) X(MDPrepTime, 33451) \
  X(MDFileUnits, 33452) X(PixelScale, 33550) X(AdventScale, 33589) X(AdventRevision, 33590) X(UIC1Tag, 33628) \
  X(UIC2Tag, 33629) X(UIC3Tag, 33630) X(UIC4Tag, 33631) X(IptcNaa, 33723) X(IntergraphPacketData, 33918) \
  X(IntergraphFlagRegisters, 33919) X(IntergraphMatrix, 33920) X(INGRReserved, 33921) X(ModelTiePoint, 33922) \
  X(Site, 34016) X(ColorSequence, 34017) X(IT8Header, 34018) X(RasterPadding, 34019) \
  X(BitsPerRunLength, 34020) X(BitsPerExtendedRunLength, 34021) X(ColorTable, 34022) \
  X(ImageColorIndicator, 34023) X(BackgroundColorIndicator, 34024) X(ImageColorValue, 34025) \
  X(BackgroundColorValue, 34026) X(PixelIntensityRange, 34027) X(TransparencyIndicator, 34028) \
  X(ColorCharacterization, 34029) X(HCUsage, 34030) X(TrapIndicator, 34031) X(CMYKEquivalent, 34032) \
  X(SEMInfo, 34118) X(AfcpIPTC, 34152) X(PixelMagicJBIGOptions, 34232) X(JPLCartoIFD, 34263) \
  X(ModelTransform, 34264) X(WbGRGBLevels, 34306) X(LeafData, 34310) X(PhotoshopSettings, 34377) \
  X(ExifOffset, 34665) X(IccProfile, 34675) X(TiffFXExtensions, 34687) X(MultiProfiles, 34688) \
  X(SharedData, 34689) X(T88Options, 34690) X(ImageLayer, 34732) X(GeoTiffDirectory, 34735) \
  X(GeoTiffDoubleParams, 34736) X(GeoTiffAsciiParams, 34737) X(JBIGOptions, 34750) X(ExposureProgram, 34850) \
  X(SpectralSensitivity, 34852) X(GPSInfo, 34853) X(ISOSpeedRatings, 34855) X(ElectricConvFactor, 34856) \
  X(Interlace, 34857) X(TimeZoneOffset, 34858) X(SelfTimerMode, 34859) X(SensitivityType, 34864) \
  X(StandardOutputSensitivity, 34865) X(RecommendedExposureIndex, 34866) X(ISOSpeed, 34867) \
  X(ISOSpeedLatitudeyyy, 34868) X(ISOSpeedLatitudezzz, 34869) X(LeafSubIFD, 34954) X(ExifVersion, 36864) \
  X(DateTimeOriginal, 36867) X(CreateDate, 36868) X(GooglePlusUploadCode, 36873) X(OffsetTime, 36880) \
  X(OffsetTimeOriginal, 36881) X(OffsetTimeDigitized, 36882) X(ComponentsConfiguration, 37121) \
  X(CompressedBitsPerPixel, 37122) X(ShutterSpeedValue, 37377) X(ApertureValue, 37378) \
  X(BrightnessValue, 37379) X(ExposureBiasValue, 37380) X(MaxApertureValue, 37381) X(SubjectDistance, 37382) \
  X(MeteringMode, 37383) X(LightSource, 37384) X(Flash, 37385) X(FocalLength, 37386) X(FlashEnergy, 37387) \
  X(SpatialFrequencyResponse, 37388) X(Noise2, 37389) X(FocalPlaneXResolution, 37390) \
  X(FocalPlaneYResolution, 37391) X(FocalPlaneResolutionUnit, 37392) X(ImageNumber, 37393) \
  X(SecurityClassification, 37394) X(ImageHistory, 37395) X(SubjectArea, 37396) X(ExposureIndex, 37397) \
  X(TiffEPStandardID, 37398) X(SensingMethod, 37399) X(CIP3DataFile, 37434) X(CIP3Sheet, 37435) \
  X(CIP3Side, 37436) X(StoNits, 37439) X(MakerNotes, 37500) X(UserComment, 37510) X(SubSecTime, 37520) \
  X(SubSecTimeOriginal, 37521) X(SubSecTimeDigitized, 37522) X(MSDocumentText, 37679) \
  X(MSPropertySetStorage, 37680) X(MSDocumentTextPosition, 37681) X(ImageSourceData, 37724) \
  X(AmbientTemperature, 37888) X(Humidity, 37889) X(Pressure, 37890) X(WaterDepth, 37891) \
  X(Acceleration, 37892) X(CameraElevationAngle, 37893) X(XPTitle, 40091) X(XPComment, 40092) \
  X(XPAuthor, 40093) X(XPKeywords, 40094) X(XPSubject, 40095) X(FlashpixVersion, 40960) X(ColorSpace, 40961) \
  X(ExifImageWidth, 40962) X(ExifImageHeight, 40963) X(RelatedSoundFile, 40964) X(InteropOffset, 40965) \
  X(SamsungRawPointersOffset, 40976) X(SamsungRawPointersLength, 40977) X(SamsungRawByteOrder, 41217) \
  X(SamsungRawUnknown, 41218) X(FlashEnergy2, 41483) X(SpatialFrequencyResponse2, 41484) X(Noise, 41485) \
  X(FocalPlaneXResolution2, 41486) X(FocalPlaneYResolution2, 41487) X(FocalPlaneResolutionUnit2, 41488) \
  X(ImageNumber2, 41489) X(SecurityClassification2, 41490) X(ImageHistory2, 41491) X(SubjectLocation, 41492) \
  X(ExposureIndex2, 41493) X(TiffEPStandardID2, 41494) X(SensingMethod2, 41495) X(FileSource, 41728) \
  X(SceneType, 41729) X(CFAPattern, 41730) X(CustomRendered, 41985) X(ExposureMode, 41986) \
  X(WhiteBalance, 41987) X(DigitalZoomRatio, 41988) X(FocalLengthIn35mmFormat, 41989) \
  X(SceneCaptureType, 41990) X(GainControl, 41991) X(Contrast, 41992) X(Saturation, 41993) \
  X(Sharpness, 41994) X(DeviceSettingDescription, 41995) X(SubjectDistanceRange, 41996) \
  X(ImageUniqueID, 42016) X(OwnerName, 42032) X(SerialNumber, 42033) X(LensInfo, 42034) \
  X(LensMake, 42035) X(LensModel, 42036) X(LensSerialNumber, 42037) X(CompositeImage, 42080) \
  X(CompositeImageCount, 42081) X(CompositeImageExposureTimes, 42082) X(GDALMetadata, 42112) \
  X(GDALNoData, 42113) X(Gamma, 42240) X(ExpandSoftware, 44992) X(ExpandLens, 44993) X(ExpandFilm, 44994) \
  X(ExpandFilterLens, 44995) X(ExpandScanner, 44996) X(ExpandFlashLamp, 44997) X(HasselbladRawImage, 46275) \
  X(PixelFormat, 48129) X(Transformation, 48130) X(Uncompressed, 48131) X(ImageType, 48132) \
  X(Annotations, 50255) X(PrintIM, 50341) X(HasselbladExif, 50459) X(OriginalFileName, 50547)

// As in the lists above, each line but the last must end in a backslash. A // comment placed
// inside a list would swallow the entries after it, since the lines are joined before comments are
// removed. Ifd::get in query.cpp takes a bare number, which no longer tells its vocabulary, so the
// caller must pick the directory these numbers belong to.
#define AMBRISA_RAW_ORF_MAKERNOTE_TAGS(X) \
  X(OlympusRedMul, 4119) X(OlympusBlueMul, 4120) X(EquipmentIFD, 8208) X(ImageProcessingIFD, 8256) \
  X(RawInfo, 12288)

namespace ambrisa::raw {

// Turns X(Make, 271) into "Make = 271,"; the comma left after the last entry is legal in an enum.
// This helper is undefined again after use, but the list macros must stay defined, because
// tags.cpp expands them a second time with a row macro of its own.
#define AMBRISA_RAW_TAG_VARIANT(name, number) name = number,
// The enums are scoped, so Make can exist in this one and in ExifTag without a clash, and a
// variant does not turn into an integer without a cast. The fixed 16-bit type matches the width of
// a TIFF tag field. It also makes the compiler refuse a listed number above 65535, and lets
// name_of cast to std::uint16_t without loss.
enum class TiffCommonTag : std::uint16_t { AMBRISA_RAW_TIFF_COMMON_TAGS(AMBRISA_RAW_TAG_VARIANT) };
// C++ allows a cast from any 16-bit number to this type, even an unlisted one, and tag_name then
// gives an empty text. Numbers read from a file should therefore come in through
// exif_tag_from_number, which answers nullopt for those.
enum class ExifTag : std::uint16_t { AMBRISA_RAW_EXIF_TAGS(AMBRISA_RAW_TAG_VARIANT) };
// For this enum and TiffCommonTag the header declares no conversion from a number; they are meant
// to be named in code and turned into numbers for a lookup.
enum class OrfMakernote : std::uint16_t { AMBRISA_RAW_ORF_MAKERNOTE_TAGS(AMBRISA_RAW_TAG_VARIANT) };
#undef AMBRISA_RAW_TAG_VARIANT

// The text form: the variant's name alone ("Make", "ExifOffset").
std::string_view tag_name(TiffCommonTag tag);
// The view refers to a string literal in a constant table, so it stays valid for the whole run and
// may be kept without a copy. The name alone can be ambiguous: CFAPattern is the text of both
// TiffCommonTag 33422 and ExifTag 41730, which is why missing_tag_error prints the vocabulary in
// front.
std::string_view tag_name(ExifTag tag);
std::string_view tag_name(OrfMakernote tag);
// The vocabulary's name, for messages: "TiffCommonTag", "ExifTag", "OrfMakernote".
constexpr std::string_view tag_vocabulary(TiffCommonTag) { return "TiffCommonTag"; }
// The parameter has no name because its type alone selects the answer; the value plays no part, so
// this works for an unlisted number too.
constexpr std::string_view tag_vocabulary(ExifTag) { return "ExifTag"; }
constexpr std::string_view tag_vocabulary(OrfMakernote) { return "OrfMakernote"; }

// Only the listed numbers are EXIF tags; there is no catch-all.
std::optional<ExifTag> exif_tag_from_number(std::uint16_t number);
// How many variants each vocabulary has.
std::size_t tiff_common_tag_count();
std::size_t exif_tag_count();
// These counts are numbers of list entries and say nothing about the range of the values: the ORF
// list has 5 entries, while its numbers run from 4119 to 12288. A count is therefore no bound for
// looping over tag numbers.
std::size_t orf_makernote_count();

// "Couldn't find tag <vocabulary>::<name>": the error of a decoder that needs
// a tag the file lacks. Makers' own vocabularies pass their names as text.
RawDecodeError missing_tag_error(std::string_view vocabulary, std::string_view name);
// Tag is deduced from the argument, so TiffCommonTag::Make yields "Couldn't find tag
// TiffCommonTag::Make". A type needs both a tag_vocabulary and a tag_name overload to compile
// here.
template <class Tag>
RawDecodeError missing_tag_error(Tag tag) {
  // Passing two arguments selects the plain overload above and not this one-argument template, so
  // the call does not recurse.
  return missing_tag_error(tag_vocabulary(tag), tag_name(tag));
}

}  // namespace ambrisa::raw
