"""Every receipt and output class of the module (one template, py/classes.hpp ReceiptClass)
held to its name, its read-only fields in order and the format of its representation. The
representation is read off an instance over a value-initialised native value, which the
test extension makes from the same sources; the tests of each area check it over real
values."""

import re

import pytest

# name: (module, fields in getter order, the representation of a blank instance; None where
# the class keeps the interpreter's "<module.Name object at 0x...>")
RECEIPTS = {
    "Qwen36KroneckerCaptureTask": (
        "quarvel._quarvel",
        ("tensor_index", "tensor_name", "rows", "columns", "scope", "role", "source_model_digest",
         "activation_cache_digest", "token_stream_digest", "curvature", "damping"),
        "Qwen36KroneckerCaptureTask(tensor_index=0, tensor_name='', rows=0, columns=0)"),
    "Qwen36KroneckerCaptureReceipt": (
        "quarvel._quarvel",
        ("evidence_set_digest", "source_model_digest", "activation_cache_digest", "token_stream_digest", "curvature",
         "damping", "records", "produced", "reused"),
        "Qwen36KroneckerCaptureReceipt(records=0, produced=0, reused=0, evidence_set_digest='')"),
    "KroneckerEvidenceReceipt": (
        "quarvel._quarvel", ("tensor_index", "record_digest", "bytes"),
        "KroneckerEvidenceReceipt(tensor_index=0, bytes=0, record_digest='')"),
    "ModuleDravV2Receipt": (
        "quarvel._quarvel", ("package_id", "packing", "serialized_bytes", "resident_bytes", "tensors"), None),
    "QwenOnnxBundleReceipt": (
        "quarvel._quarvel",
        ("language_blake3", "mtp_blake3", "weights_blake3", "weights_bytes", "language_tokens", "language_past_tokens",
         "language_layers", "mtp_tokens", "mtp_past_tokens", "sequence_mode", "mtp_layers", "source_model_id",
         "tokenizer_id", "recipe_id", "package_id", "converted_coverage_id", "deferred_coverage_id", "conversion_mode",
         "completion_id", "campaign_id", "admission_id", "selection_id"),
        None),
    "QwenOnnxOperatorCounts": (
        "quarvel", ("ternary_mpgemm", "drav_v2_mpgemm", "drav_v2_embedding", "kv_attention", "qwen_deltanet"), None),
    "QwenOnnxLanguageOutput": (
        "quarvel", ("logits_shape", "logits", "state_names", "state_shapes", "states"), None),
    "QwenOnnxMtpOutput": (
        "quarvel",
        ("logits_shape", "logits", "final_hidden_shape", "final_hidden", "state_names", "state_shapes", "states"),
        None),
    "Qwen36SourceAdmissionReceipt": (
        "quarvel._quarvel",
        ("proof_id", "manifest_content_id", "source_model_id", "repository", "revision", "identity_status",
         "official_payload_authenticated", "proof_bytes", "payload_bytes", "work_dir", "proof_path", "total_tensors",
         "total_coefficients", "language_tensors", "language_coefficients", "mtp_tensors", "mtp_coefficients",
         "vision_tensors", "vision_coefficients", "additive_tensors", "additive_coefficients", "preserved_tensors",
         "preserved_coefficients", "excluded_vision_tensors", "excluded_vision_coefficients"),
        "Qwen36SourceAdmissionReceipt(source_model_id='', additive_tensors=0, mtp_tensors=0)"),
    "Qwen36PtqMasterReceipt": (
        "quarvel._quarvel",
        ("completion_id", "base_workspace_id", "campaign_id", "master_set_id", "source_model_id",
         "source_identity_status", "official_payload_authenticated", "additive_tensors", "additive_coefficients",
         "preserved_tensors", "preserved_payload_bytes", "completion_bytes"),
        "Qwen36PtqMasterReceipt(additive_tensors=0, additive_coefficients=0, campaign_id='')"),
    "Qwen36PtqPackageReceipt": (
        "quarvel._quarvel",
        ("artifact_dir", "completion_id", "campaign_id", "admission_id", "selection_id", "source_model_id",
         "source_identity_status", "official_payload_authenticated", "compact_path", "compact_package_id",
         "compact_serialized_bytes", "compact_resident_bytes", "near_lossless_path", "near_lossless_package_id",
         "near_lossless_serialized_bytes", "near_lossless_resident_bytes", "preserved_path", "preserved_package_id",
         "preserved_tensor_count", "preserved_header_bytes", "preserved_payload_bytes", "preserved_total_bytes"),
        "Qwen36PtqPackageReceipt(artifact_dir='', admission_id='')"),
    "QwenLoadReceipt": (
        "quarvel",
        ("manifest_package_id", "profile", "source_revision", "declared_completion_id", "declared_campaign_id",
         "declared_admission_id", "declared_selection_id", "declared_source_model_id",
         "declared_source_identity_status", "declared_official_payload_authenticated", "config_package_id",
         "package_id", "preserved_package_id", "codec", "matrix_tensors", "preserved_tensors", "serialized_bytes",
         "preserved_serialized_bytes", "manifest_bytes", "hf_asset_bytes", "loaded_bundle_bytes",
         "device_resident_drav", "drav_resident_bytes", "preserved_fp32_bytes", "resident_bytes"),
        "QwenLoadReceipt(profile='', codec='', matrix_tensors=0, preserved_tensors=0, resident_bytes=0)"),
    "QwenReferenceLanguageOutput": (
        "quarvel", ("position_start", "token_ids", "hidden_size", "final_hidden_states", "last_logits"), None),
    "Stage7TokenEvidenceReceipt": (
        "quarvel._quarvel", ("pack_id", "tokenizer_digest", "tokenizer_vocab_size", "token_payload_sha256"),
        "Stage7TokenEvidenceReceipt(pack_id='', tokenizer_vocab_size=0)"),
    "Stage7TokenBatch": (
        "quarvel._quarvel",
        ("partition", "sampling_seed", "start_sequence", "sequence_count", "tokens_per_sequence", "token_count",
         "sequence_ids", "ordered_token_sha256", "tokens_u32le"),
        "Stage7TokenBatch(partition='calibration', start_sequence=0, sequence_count=0)"),
}


def fields_of(cls):
    return tuple(k for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor")


def test_the_table_names_every_receipt_class_of_the_module(native):
    """Every class of the module whose instances only carry read-only fields (no methods, no
    constructor) is one of the table's."""
    value_classes = set()
    for name in dir(native):
        cls = getattr(native, name)
        if isinstance(cls, type) and not issubclass(cls, BaseException):
            own = {k for k, v in vars(cls).items() if not k.startswith("__")}
            if own and all(type(vars(cls)[k]).__name__ == "getset_descriptor" for k in own):
                value_classes.add(name)
    assert value_classes == set(RECEIPTS)


@pytest.mark.parametrize("name", sorted(RECEIPTS))
def test_receipt_class_name_fields_and_immutability(native, name):
    module, fields, _ = RECEIPTS[name]
    cls = getattr(native, name)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, module)
    assert fields_of(cls) == fields
    assert cls.__doc__ and not cls.__doc__.startswith(name + "(")
    with pytest.raises(TypeError, match=f"cannot create '{re.escape(module)}.{name}' instances"):
        cls()
    with pytest.raises(TypeError):
        class Sub(cls):  # noqa: F841 (a receipt class is final)
            pass
    with pytest.raises(TypeError):
        cls.extra = 1


@pytest.mark.parametrize("name", sorted(RECEIPTS))
def test_receipt_representation_format(native, testing_module, name):
    module, fields, shown = RECEIPTS[name]
    blank = testing_module.blank_receipt(name)
    cls = type(blank)
    # The test extension's class is made from the same sources as the shipped one.
    assert (cls.__name__, cls.__module__, fields_of(cls)) == (name, module, fields)
    for field in fields:
        with pytest.raises(AttributeError):
            setattr(blank, field, getattr(blank, field))
    if shown is None:
        assert re.fullmatch(rf"<{re.escape(module)}\.{name} object at 0x[0-9a-f]+>", repr(blank))
    else:
        assert repr(blank) == shown
    assert str(blank) == repr(blank)


def test_blank_receipt_refuses_an_unknown_name(testing_module):
    with pytest.raises(ValueError, match="no receipt class Nothing in this module"):
        testing_module.blank_receipt("Nothing")
