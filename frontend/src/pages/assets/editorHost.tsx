// Where the asset page shows a flow in the editor (/assets/flows/{id}).
import { Button } from "../../ui/Busy";
import { EmptyState } from "../../ui/controls";

export function FlowEditorHost({ id, onClose }: { id: string; onClose: () => void }) {
  return (
    <div className="assets-page" data-editing={id}>
      <EmptyState
        icon="lucide:workflow"
        title="创作流编辑器"
        action={
          <Button variant="outline" size="sm" onClick={onClose}>
            返回素材库
          </Button>
        }
      />
    </div>
  );
}
