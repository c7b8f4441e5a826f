// Every BLAKE3 derive-key context and every schema tag of quarvel, in one place.
//
// These texts are part of the file formats: each digest written to disk or printed was made
// under one of them, so a text never changes once released. A new meaning gets a new text
// (bump the version at its end), never an edited one. Contexts follow the BLAKE3 advice of
// naming the application, a date and the purpose; schema tags are fed as plain leading data
// of a digest and name the byte layout that follows them.
#pragma once

#include <string_view>

namespace quarvel::contexts {

// --- Artifact identities -------------------------------------------------------------

// Every byte of a package file, in order: its PackageId ("qvp1_" + hex).
inline constexpr std::string_view kPackageId = "quarvel 2026-12-01 package id v1";
// The content of one tensor, whatever it is stored in (package planes or checkpoint bytes).
inline constexpr std::string_view kSemanticTensorContent = "quarvel 2026-12-01 semantic tensor content v1";
// The canonical configuration bytes of a model.
inline constexpr std::string_view kModelConfig = "quarvel 2026-12-01 model configuration v1";
// The canonical encoding of a semantic model manifest: its ModelId.
inline constexpr std::string_view kModelId = "quarvel 2026-12-01 model id v1";

// Leads the semantic content of a packaged ternary tensor (decoded trits and raw scale
// bits), so it can never equal the content digest of a checkpoint tensor.
inline constexpr std::string_view kDravV2SemanticTensorTag = "quarvel.drav-v2.semantic-tensor.v1";

// --- Tensor-master records -------------------------------------------------------------

// The checksum closing a canonical tensor-master metadata record.
inline constexpr std::string_view kTensorMasterMetadata = "quarvel 2026-12-01 tensor master metadata v1";
// The identity of a tensor master: schema tag, record length, record and payload.
inline constexpr std::string_view kTensorMasterIdentity = "quarvel 2026-12-01 tensor master identity v1";
// The lineage of a master's planes and scales, independent of losses and framing.
inline constexpr std::string_view kParentTensorLineage = "quarvel 2026-12-01 parent tensor lineage v1";
// Leads the master identity: the radix-3 frame layout of the payload. The same 39 bytes name
// the master codec wherever a campaign identifies it (the kind of a master's work record and
// the codec identity of a campaign descriptor are ContentIds of this text).
inline constexpr std::string_view kTensorMasterRadix3Tag = "quarvel drav v2 tensor master radix3 v1";

// --- Tensor-master planning ---------------------------------------------------------

// The reference solver that fits every planned master.
inline constexpr std::string_view kReferenceSolverIdentity = "quarvel 2026-12-01 reference solver identity v1";
// Every configuration field that changes what a master fit computes.
inline constexpr std::string_view kTensorMasterFitRecipe = "quarvel 2026-12-01 tensor master fit recipe v1";
// The f32 source tensor a master was fitted from: name, shape and weights.
inline constexpr std::string_view kMasterSourceTensor = "quarvel 2026-12-01 master source tensor v1";
// A curvature evidence artifact bound to its tensor's provenance and geometry.
inline constexpr std::string_view kBoundCurvatureArtifact = "quarvel 2026-12-01 bound curvature artifact v1";
// The source model, activation cache and token stream the curvature was measured on.
inline constexpr std::string_view kCurvatureSourceId = "quarvel 2026-12-01 curvature source id v1";

// --- Content identities and the tensor work store ------------------------------------

// The bytes of stored content: a file, a record of the work store ("qdc1_" + hex).
inline constexpr std::string_view kContentId = "quarvel 2026-12-01 content id v1";
// A directory tree: its regular files under their sorted relative paths.
inline constexpr std::string_view kContentTree = "quarvel 2026-12-01 content tree v1";
// The payload of one tensor work record, written as the record's footer.
inline constexpr std::string_view kTensorWorkPayload = "quarvel 2026-12-01 tensor work payload v1";
// The checksum closing a tensor record receipt.
inline constexpr std::string_view kTensorRecordReceipt = "quarvel 2026-12-01 tensor record receipt v1";

// --- Curvature evidence ----------------------------------------------------------------

// The checksum closing a curvature evidence record ("D2KF"); also the record's digest.
inline constexpr std::string_view kKroneckerEvidenceChecksum = "quarvel 2026-12-01 kronecker evidence checksum v1";
// Which token of a calibration stream a sample was, its weight and whether it was selected.
inline constexpr std::string_view kCurvatureSelectionSample = "quarvel 2026-12-01 curvature selection sample v1";
// The 128 activations one sample gave an input Gram accumulator.
inline constexpr std::string_view kCurvatureInputSample = "quarvel 2026-12-01 curvature input sample v1";
// A sample that adds its weight times the identity to an input Gram accumulator.
inline constexpr std::string_view kCurvatureIdentityInputSample =
    "quarvel 2026-12-01 curvature identity input sample v1";
// The output factors of every row that one sample gave a dense output accumulator.
inline constexpr std::string_view kCurvatureDenseOutputSample = "quarvel 2026-12-01 curvature dense output sample v1";
// The one row and factor that one sample gave an indexed output accumulator.
inline constexpr std::string_view kCurvatureIndexedOutputSample =
    "quarvel 2026-12-01 curvature indexed output sample v1";
// The finished statistics of one 128-column input slice ("DIG2").
inline constexpr std::string_view kKroneckerInputGram = "quarvel 2026-12-01 kronecker input gram v1";
// The finished per-row output statistics ("DOF2").
inline constexpr std::string_view kKroneckerOutputFisher = "quarvel 2026-12-01 kronecker output fisher v1";
// A builder's tensor identity and every statistic it reduced: a record's upstream evidence.
inline constexpr std::string_view kKroneckerEvidenceBuilder = "quarvel 2026-12-01 kronecker evidence builder v1";
// The ordered PTQ evidence set of a capture session: its provenance and every record's
// checksum in catalog order.
inline constexpr std::string_view kQwen36PtqEvidenceSet = "quarvel 2026-12-01 qwen36 ptq evidence set v1";
// The exact full-tile allocation algorithm a package stage selects with.
inline constexpr std::string_view kQwen36PhysicalAllocator = "quarvel 2026-12-01 qwen36 physical allocator v1";
// A sealed campaign, the codec and the four package byte ceilings an allocation answers to.
inline constexpr std::string_view kQwen36PhysicalAllocationRecipe =
    "quarvel 2026-12-01 qwen36 physical allocation recipe v1";

// --- Admission of the pinned source ------------------------------------------------------

// The canonical policy bytes of the pinned checkpoint's coverage manifest: its policy digest.
inline constexpr std::string_view kQwen36CoveragePolicy = "quarvel 2026-12-01 qwen36 coverage policy v1";
// The checksum closing a source proof record (ingest.qv36).
inline constexpr std::string_view kQwen36SourceProof = "quarvel 2026-12-01 qwen36 source proof v1";

// --- The Qwen3.6 tensor workspace ----------------------------------------------------------

// The checksum closing the workspace manifest (workspace.qv36w).
inline constexpr std::string_view kQwen36WorkspaceChecksum = "quarvel 2026-12-01 qwen36 tensor workspace checksum v1";
// A preserved tensor's name: the key that names its slot receipt file in preserved-slots.
inline constexpr std::string_view kQwen36WorkspaceSlotKey = "quarvel 2026-12-01 qwen36 tensor workspace slot key v1";

// --- The additive-master campaigns of a Qwen3.6 workspace -------------------------------------

// The checksum closing a campaign descriptor (campaign.qv36p).
inline constexpr std::string_view kQwen36CampaignChecksum = "quarvel 2026-12-01 qwen36 additive campaign checksum v1";
// The digest of a master's structure and trits without its scales or prefix losses.
inline constexpr std::string_view kQwen36ScaleOnlyFixedMaster = "quarvel 2026-12-01 qwen36 scale-only fixed master v1";
// The checksum closing a master slot receipt (additive-slots/*.qv36mref).
inline constexpr std::string_view kQwen36MasterSlotReceipt = "quarvel 2026-12-01 qwen36 master slot receipt v1";
// An ordinal and a tensor name: the key that names a master's slot receipt file.
inline constexpr std::string_view kQwen36MasterSlotKey = "quarvel 2026-12-01 qwen36 master slot key v1";
// The checksum closing a completion seal (workspace.complete.qv36c).
inline constexpr std::string_view kQwen36CompletionChecksum = "quarvel 2026-12-01 qwen36 completion seal checksum v1";
// The ordered set of a sealed campaign's masters: ordinals, names and master identities.
inline constexpr std::string_view kQwen36MasterSet = "quarvel 2026-12-01 qwen36 ordered master set v1";

// --- Selected allocations of a sealed campaign ------------------------------------------

// The checksum closing a selected allocation receipt (selected-allocation.qv36a).
inline constexpr std::string_view kQwen36SelectionChecksum = "quarvel 2026-12-01 qwen36 selected allocation checksum v1";
// The identity of one profile's allocation map: its parent, definition, tensors and counts.
inline constexpr std::string_view kQwen36SelectedAllocationMap = "quarvel 2026-12-01 qwen36 selected allocation map v1";
// The kind text of a selected package record; its content identity is the record's kind id.
inline constexpr std::string_view kQwen36PackageRecordKind = "quarvel qwen3.6 exact selected DRAV V2 package record v1";
// The prefix losses one profile's allocation selects, tile by tile.
inline constexpr std::string_view kQwen36SelectedPrefixLoss = "quarvel 2026-12-01 qwen36 selected prefix loss v1";
// The nested pair of plane counts of both profiles, tile by tile.
inline constexpr std::string_view kQwen36NestedAllocationPair = "quarvel 2026-12-01 qwen36 nested allocation pair v1";
// The kind text of an allocation-map record; its content identity is the record's kind id.
inline constexpr std::string_view kQwen36AllocationMapKind = "quarvel qwen3.6 packed selected allocation map v1";
// The checksum closing a package admission receipt (package-admission.qv36p).
inline constexpr std::string_view kQwen36PackageAdmissionChecksum =
    "quarvel 2026-12-01 qwen36 package admission checksum v1";

}  // namespace quarvel::contexts
