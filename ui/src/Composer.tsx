import { useEffect, type FormEvent, type RefObject } from "react";
import { Download, Link, Play } from "lucide-react";
import { formatDuration } from "./format";
import type { DownloadOptions, VideoPreview } from "./records";

export interface ComposerProps {
  urlText: string;
  onUrlTextChange: (text: string) => void;
  chosenOptions: DownloadOptions;
  onChosenOptionsChange: (options: DownloadOptions) => void;
  preview: VideoPreview | null;
  previewError: string;
  previewLoading: boolean;
  submitting: boolean;
  ytDlpBusy: boolean;
  notice: string;
  onSubmit: () => void;
  // The address field, which the library also puts the focus on.
  fieldRef: RefObject<HTMLInputElement | null>;
}

function qualityLabel(quality: string): string {
  return quality === "best" ? "Best available" : `${quality}p`;
}

function formatLabel(format: string): string {
  return format === "mp3" ? "MP3 audio" : format.toUpperCase();
}

export function Composer(props: ComposerProps) {
  const { urlText, chosenOptions, preview, previewError, previewLoading, submitting, ytDlpBusy, notice } = props;
  const urlField = props.fieldRef;

  // The address field has the keyboard whenever this screen shows.
  useEffect(() => {
    urlField.current?.focus();
  }, [urlField]);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    props.onSubmit();
  };

  const placeholderText = previewLoading ? "Loading…" : null;
  const qualityDisabled = !preview || previewLoading || chosenOptions.format === "mp3";
  const formatDisabled = !preview || previewLoading;
  const downloadDisabled = !preview || submitting || ytDlpBusy;

  return (
    <section className="download-form-section">
      <form className="download-composer" onSubmit={submit}>
        <div className="url-row">
          <Link size={16} strokeWidth={1.8} aria-hidden="true" />
          <input
            ref={urlField}
            type="url"
            inputMode="url"
            aria-label="Video URL"
            placeholder="Paste a video URL…"
            autoComplete="off"
            spellCheck={false}
            value={urlText}
            onChange={(event) => props.onUrlTextChange(event.target.value)}
          />
          {previewLoading && <span className="spinner preview-spinner" aria-hidden="true" />}
        </div>
        <div className="options-row">
          <label className={`dropdown-field${qualityDisabled ? " disabled" : ""}`}>
            <span>Quality</span>
            <select
              aria-label="Video quality"
              disabled={qualityDisabled}
              value={preview ? chosenOptions.quality : ""}
              onChange={(event) => props.onChosenOptionsChange({ ...chosenOptions, quality: event.target.value })}
            >
              {preview ? (
                preview.supportedQualities.map((quality) => (
                  <option key={quality} value={quality}>
                    {qualityLabel(quality)}
                  </option>
                ))
              ) : (
                <option value="">{placeholderText ?? "Best"}</option>
              )}
            </select>
          </label>
          <label className={`dropdown-field${formatDisabled ? " disabled" : ""}`}>
            <span>Format</span>
            <select
              aria-label="Download format"
              disabled={formatDisabled}
              value={preview ? chosenOptions.format : ""}
              onChange={(event) => props.onChosenOptionsChange({ ...chosenOptions, format: event.target.value })}
            >
              {preview ? (
                preview.supportedFormats.map((format) => (
                  <option key={format} value={format}>
                    {formatLabel(format)}
                  </option>
                ))
              ) : (
                <option value="">{placeholderText ?? "MP4"}</option>
              )}
            </select>
          </label>
          <button
            type="submit"
            className="download-button"
            aria-label="Download video"
            title="Download video"
            disabled={downloadDisabled}
          >
            {submitting ? (
              <span className="spinner" aria-hidden="true" />
            ) : (
              <Download size={24} strokeWidth={1.8} aria-hidden="true" />
            )}
          </button>
        </div>
        {preview && <PreviewCard preview={preview} />}
        {previewError !== "" && <p className="preview-error">{previewError}</p>}
      </form>
      {notice !== "" && <p className="notice">{notice}</p>}
    </section>
  );
}

function PreviewCard({ preview }: { preview: VideoPreview }) {
  const duration = formatDuration(preview.duration);
  return (
    <div className="video-preview">
      {preview.thumbnailUrl ? (
        <img className="preview-image" src={preview.thumbnailUrl} alt="" />
      ) : (
        <div className="preview-placeholder">
          <Play size={17} aria-hidden="true" />
        </div>
      )}
      <div className="preview-copy">
        <strong title={preview.title}>{preview.title}</strong>
        <span>{duration === "" ? "Video ready" : duration}</span>
      </div>
    </div>
  );
}
