// The records the back end hands the interface, as the commands write them.

export type MediaKind = 'image' | 'video' | 'live_zevir' | 'raw_image';
export type PickState = 'unflagged' | 'picked' | 'rejected';

export interface AssetIdentity {
  asset_id: string;
  space_id: string;
  original_blob: string;
  media_kind: MediaKind;
}

export interface AssetMetadata {
  mime_type: string;
  pixel_width: number | null;
  pixel_height: number | null;
  duration_millis: number | null;
  orientation: number | null;
  captured_at: string | null;
  latitude: number | null;
  longitude: number | null;
  camera_make: string | null;
  camera_model: string | null;
  lens_make: string | null;
  lens_model: string | null;
  iso: number | null;
  f_number: number | null;
  focal_length_mm: number | null;
}

export interface AssetSummary {
  identity: AssetIdentity;
  metadata: AssetMetadata;
  isFavorite: boolean;
  isArchived: boolean;
  isTrashed: boolean;
  rating: number;
  pickState: PickState;
  colorLabel: string;
  sourcePath: string | null;
  gridThumbnailReady: boolean | null;
  gallerySortAt: string | null;
}

export interface TimelineBucket {
  startAt: string;
  endAt: string;
  assetCount: number;
  zevirCount: number;
  videoCount: number;
}

export interface BatchOperationResult {
  operationId: string;
  action: string;
  targetValue?: boolean;
  selectedCount: number;
  changedCount: number;
}

export interface BatchUndoResult {
  operationId: string;
  restoredCount: number;
  conflictedCount: number;
}

export interface QueuedImportScan {
  libraryId: string;
  scanId: string;
  scanJobId: string;
}

export interface BootstrapSummary {
  spaceId: string;
  summary: {
    readyAssets: number;
    activeJobs: number;
    queuedJobs: number;
    runningJobs: number;
    failedJobs: number;
  };
}

export interface BackendProfileView {
  id: string;
  name: string;
  kind: string;
  endpoint: string | null;
  backendId: string | null;
  active: boolean;
  certificateDer: string | null;
}

export interface BackendSession {
  profile: BackendProfileView;
  token: string | null;
}

export interface JobSummary {
  jobId: string;
  kind: string;
  state: string;
  progressCompleted: number;
  progressTotal: number | null;
  progressDetail: string | null;
  lastError: string | null;
  attemptCount: number;
  createdAt: string;
  updatedAt: string;
  pauseRequested: boolean;
}

export interface PipelineStageProgress {
  stage: string;
  completed: number;
  queued: number;
  running: number;
  paused: number;
  failed: number;
}

export interface PipelineJobTiming {
  kind: string;
  label: string;
  stage: string;
  completed: number;
  queued: number;
  running: number;
  paused: number;
  failed: number;
  completedLastMinute: number;
  completedLastFiveMinutes: number;
  averageQueueWaitSeconds: number;
  averageRunSeconds: number;
  averageEndToEndSeconds: number;
  oldestQueuedSeconds: number;
  oldestRunningSeconds: number;
  throughputPerMinute: number;
  estimatedRemainingMinutes: number | null;
}

export interface PipelineBottleneck {
  kind: string;
  label: string;
  reason: string;
  queueDepth: number;
  throughputPerMinute: number;
  oldestQueuedSeconds: number;
  oldestRunningSeconds: number;
  estimatedRemainingMinutes: number | null;
}

export interface LibraryPipelineProgress {
  stages: PipelineStageProgress[];
  jobTimings: PipelineJobTiming[];
  bottleneck: PipelineBottleneck | null;
  remaining: number;
  failed: number;
  scanTotal: number;
  scanCompleted: number;
  scanPending: number;
  scanFailed: number;
  scanCounting: boolean;
  browseTotal: number;
  browseReady: number;
  browsePending: number;
  browseFailed: number;
  pipelineTotal: number;
  pipelineCompleted: number;
  pipelinePending: number;
  pipelineFailed: number;
  analysisTotal: number;
  analysisCompleted: number;
  analysisPending: number;
  analysisFailed: number;
  videoTotal: number;
  videoCompleted: number;
  videoPending: number;
  videoFailed: number;
}

export interface LibraryScanItem {
  scanId: string;
  relativePath: string;
  outcome: string;
  error: string | null;
  updatedAt: string;
}

export interface MotionComponent {
  componentId: string;
  assetId: string;
  spaceId: string;
  sourceBlobHash: string;
  parserVersion: string;
  evidenceDigest: string;
  evidence: unknown;
  primaryMimeType: string;
  videoMimeType: string;
  videoCodec: string;
  videoOffset: number;
  videoLength: number;
  presentationTimestampUs: number | null;
  isCurrent: boolean;
  sourceAvailable: boolean;
  observedAt: string;
  lastSeenAt: string;
}

export interface MediaGroup {
  groupId: string;
  spaceId: string;
  groupKind: 'raw_jpeg' | 'live_zevir' | 'motion_zevir' | string;
  primaryAssetId: string;
  companionAssetId: string;
  pairObservationDigest: string;
}

export interface AlbumSummary {
  albumId: string;
  title: string;
  itemCount: number;
  coverAssetId: string | null;
  updatedAt: string;
}

export interface TagSummary {
  tagId: string;
  path: string;
  itemCount: number;
  coverAssetId: string | null;
}

export interface SmartAlbum {
  smartAlbumId: string;
  title: string;
  matchMode: 'all' | 'any';
  predicates: unknown[];
  sortOrder: 'timeline_desc' | 'timeline_asc' | 'rating_desc';
  updatedAt: string;
}

export interface RecognizedFilterOptions {
  cameraMakes: string[];
  cameraModels: string[];
  lenses: string[];
  formats: string[];
  mediaKinds: string[];
}

export interface CollectionSummary {
  collectionId: string;
  spaceId: string;
  title: string;
  revision: number;
  itemCount: number;
  coverAssetId: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface CollectionMutationResult {
  collectionId: string;
  revision: number;
  changedCount: number;
}

export interface StackSummary {
  stackId: string;
  spaceId: string;
  primaryAssetId: string;
  assetCount: number;
  assetIds: string[];
}

export interface MediaPairObservation {
  libraryId: string;
  primaryRelativePath: string;
  companionRelativePath: string;
  pairKind: 'raw_jpeg' | 'live_zevir' | 'motion_zevir';
  primaryBlobHash: string;
  companionBlobHash: string;
  parserVersion: string;
  evidenceDigest: string;
  evidence: unknown;
  observationState: 'candidate' | 'confirmed' | 'rejected';
  isCurrent: boolean;
  sourcesAvailable: boolean;
  observedAt: string;
  lastSeenAt: string;
}

export interface FaceInstanceKey {
  assetId: string;
  faceProfileId: string;
  faceIndex: number;
}

export interface FaceCrop {
  left: number;
  top: number;
  right: number;
  bottom: number;
  pixelWidth: number | null;
  pixelHeight: number | null;
}

export interface Person {
  personId: string;
  displayName: string;
  featuredFace: FaceInstanceKey | null;
  featuredFaceCrop: FaceCrop | null;
  avatarFace: FaceInstanceKey | null;
  avatarFaceCrop: FaceCrop | null;
  state: 'active' | 'merged' | 'deleted';
  mergedIntoPersonId: string | null;
  faceCount: number;
  authorityRevision: number;
  createdAt: string;
  updatedAt: string;
}

export interface PersonFace {
  key: FaceInstanceKey;
  personId: string | null;
  left: number;
  top: number;
  right: number;
  bottom: number;
  landmarkCount: number;
}

// One page of faces with the cards of their photos; `nextCursor` is null on the last page.
export interface PersonFacePage {
  faces: PersonFace[];
  assets: AssetSummary[];
  nextCursor: string | null;
}

export interface PeopleSuggestionRebuild {
  status: 'ready' | 'not_enough_faces' | 'warming_up';
  method: string;
  clusters: number;
  suggestedMembershipsInserted: number;
  suggestedMembershipsUpdated: number;
  suggestedMembershipsRemoved: number;
  manualConflictsSkipped: number;
}

export interface PetSummary {
  petId: string;
  species: string;
  displayName: string | null;
  hidden: boolean;
  active: boolean;
  zevirCount: number;
  coverAssetId: string;
}

export interface SearchHit {
  asset: AssetSummary;
  similarity?: number;
  textExcerpt?: string;
}

export interface ManagedLibrary {
  libraryId: string;
  rootPath: string;
  displayName: string | null;
  sourceKind: string;
  availability: 'online' | 'offline' | 'unknown';
  lastCheckedAt: string;
  lastError: string | null;
}

export interface ModelArtifactStatus {
  relativePath: string;
  state: 'missing' | 'partial' | 'installed' | 'corrupt';
  downloadedBytes: number;
  totalBytes: number;
  sha256: string;
}

export interface ModelPackStatusReport {
  pack: string;
  installed: boolean;
  artifacts: ModelArtifactStatus[];
  running: boolean;
  executionProviders: string[];
  preferredExecutionProvider: string;
  activeExecutionProvider?: string;
  capabilities: string[];
}
